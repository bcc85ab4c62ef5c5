# Serving a published document root from local nginx servers. Sourced by scripts.
#
# start_nodes STATE_DIR DOCROOT NODE_COUNT [RATE]: starts one nginx with NODE_COUNT content nodes
# (each sending at most RATE a connection, an nginx size such as 256k, when given), a manifest
# host (which also answers the geolocation request) and an analytics sink on free loopback ports;
# sets NODE_PORTS (array), MANIFEST_PORT and ANALYTICS_PORT.
# stop_nodes STATE_DIR: stops it.

free_port() {
    python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1]); s.close()'
}

start_nodes() {
    local state=$1 docroot=$2 count=$3 rate=${4:-}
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
            echo "  server { listen 127.0.0.1:$port; root $docroot;${rate:+ limit_rate $rate;} }"
        done
        echo "  server { listen 127.0.0.1:$MANIFEST_PORT; root $docroot; }"
        echo "  server { listen 127.0.0.1:$ANALYTICS_PORT; location / { return 204; } }"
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
