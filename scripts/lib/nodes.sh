# Serving a published document root from local nginx servers. Sourced by scripts.
#
# make_loopback_tls DIR: makes, with openssl, a throwaway certificate authority (DIR/ca.pem, the
# bundle a client trusts) and a certificate for 127.0.0.1 and localhost signed by it
# (DIR/server.pem, DIR/server.key). The authority's key is deleted once it has signed, so that
# nothing else can ever be signed with it.
# start_nodes STATE_DIR DOCROOT NODE_COUNT [RATE [TLS_DIR]]: starts one nginx with NODE_COUNT
# content nodes (each sending at most RATE a connection, an nginx size such as 256k, when given
# and not empty), a manifest host (which also answers the geolocation request) and an analytics
# sink on free loopback ports; sets NODE_PORTS (array), MANIFEST_PORT and ANALYTICS_PORT. With
# TLS_DIR (as make_loopback_tls left it) every server speaks https only.
# stop_nodes STATE_DIR: stops it.

free_port() {
    python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1]); s.close()'
}

make_loopback_tls() {
    local dir=$1
    rm -rf "$dir"
    mkdir -p "$dir"
    cat > "$dir/openssl.cnf" <<'CNF'
[req]
distinguished_name = dn
prompt = no
[dn]
CN = qrn loopback
[authority]
basicConstraints = critical,CA:TRUE
keyUsage = critical,keyCertSign,cRLSign
subjectKeyIdentifier = hash
[loopback]
basicConstraints = CA:FALSE
keyUsage = critical,digitalSignature
extendedKeyUsage = serverAuth
subjectAltName = IP:127.0.0.1,DNS:localhost
CNF
    local key="-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes"
    (
        cd "$dir"
        # shellcheck disable=SC2086
        openssl req -config openssl.cnf -x509 $key -keyout ca.key -out ca.pem -days 7 \
            -subj "/CN=qrn throwaway authority $(date -u +%Y%m%dT%H%M%SZ)" -extensions authority
        # shellcheck disable=SC2086
        openssl req -config openssl.cnf $key -keyout server.key -out server.csr -subj /CN=127.0.0.1
        openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 7 \
            -out server.pem -extfile openssl.cnf -extensions loopback
        rm -f ca.key ca.srl server.csr
    ) > "$dir/openssl.log" 2>&1 || { cat "$dir/openssl.log" >&2; return 1; }
}

start_nodes() {
    local state=$1 docroot=$2 count=$3 rate=${4:-} tls=${5:-}
    local listen=""
    [ -n "$tls" ] && listen=" ssl; ssl_certificate $tls/server.pem; ssl_certificate_key $tls/server.key"
    mkdir -p "$state/nginx/tmp"
    NODE_PORTS=()
    for _ in $(seq "$count"); do NODE_PORTS+=("$(free_port)"); done
    MANIFEST_PORT=$(free_port)
    ANALYTICS_PORT=$(free_port)
    {
        echo "worker_processes 2;"
        echo "pid $state/nginx/nginx.pid;"
        echo "error_log $state/nginx/error.log warn;"
        echo "events { worker_connections 1024; }"
        echo "http {"
        echo "  access_log off; sendfile on; tcp_nopush on; keepalive_requests 100000;"
        echo "  default_type application/octet-stream;"
        for temp in client_body proxy fastcgi uwsgi scgi; do
            echo "  ${temp}_temp_path $state/nginx/tmp/$temp;"
        done
        for port in "${NODE_PORTS[@]}"; do
            echo "  server { listen 127.0.0.1:$port$listen; root $docroot;${rate:+ limit_rate $rate;} }"
        done
        echo "  server { listen 127.0.0.1:$MANIFEST_PORT$listen; root $docroot; }"
        echo "  server { listen 127.0.0.1:$ANALYTICS_PORT$listen; location / { return 204; } }"
        echo "}"
    } > "$state/nginx/nginx.conf"
    /usr/sbin/nginx -c "$state/nginx/nginx.conf" -p "$state/nginx" -g 'daemon on;' \
        2> "$state/nginx/start.log"
}

stop_nodes() {
    local pidfile=$1/nginx/nginx.pid
    if [ -f "$pidfile" ]; then
        kill "$(cat "$pidfile")" 2>/dev/null || true
        for _ in $(seq 50); do [ -f "$pidfile" ] || break; sleep 0.1; done
    fi
}
