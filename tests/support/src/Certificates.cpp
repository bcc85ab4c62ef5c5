/*
 * Makes TLS test certificates with the openssl command line: two authorities, then one server key
 * and request from which four certificates are signed, one good and three differing in name,
 * authority or dates. The commands share a temp folder and must keep their order, because later
 * ones read files that earlier ones wrote.
 */
#include "qrn/testing/Certificates.h"

#include <cstdlib>

namespace qrn::testing {
namespace {

// Sections of the one configuration every openssl command below reads.
const char kOpensslConfig[] = R"(
[req]
distinguished_name = dn
prompt = no
[dn]
CN = qrn test
[authority]
basicConstraints = critical,CA:TRUE
keyUsage = critical,keyCertSign,cRLSign
subjectKeyIdentifier = hash
[loopback]
basicConstraints = CA:FALSE
extendedKeyUsage = serverAuth
subjectAltName = IP:127.0.0.1,DNS:localhost
[other]
basicConstraints = CA:FALSE
extendedKeyUsage = serverAuth
subjectAltName = DNS:other.example
[ca]
default_ca = signer
[signer]
database = index.txt
new_certs_dir = .
serial = serial
default_md = sha256
policy = anything
unique_subject = no
[anything]
commonName = supplied
)";

}  // namespace

Certificates::Certificates() {
    dir.Write("openssl.cnf", kOpensslConfig);
    // The ca command needs its database and serial file to exist before it first runs; an empty
    // database means nothing has been issued yet.
    dir.Write("index.txt", "");
    dir.Write("serial", "1000\n");
    const std::string key = " -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
    for (const char* authority : {"ca", "rogue-ca"}) {
        Run(std::string("openssl req -config openssl.cnf -x509") + key + " -keyout " + authority +
            ".key -out " + authority + ".pem -days 30 -subj '/CN=" + authority +
            "' -extensions authority");
    }
    // All four server certificates come from this one request, so server.key fits each of them.
    Run("openssl req -config openssl.cnf" + key +
        " -keyout server.key -out server.csr -subj '/CN=127.0.0.1'");
    Sign("good", "ca", "loopback");
    Sign("other-name", "ca", "other");
    Sign("unknown-authority", "rogue-ca", "loopback");
    // openssl x509 cannot date a certificate in the past; the ca command can.
    Run("openssl ca -batch -config openssl.cnf -keyfile ca.key -cert ca.pem -in server.csr"
        " -out expired.pem -startdate 20200101000000Z -enddate 20200102000000Z"
        " -extfile openssl.cnf -extensions loopback -notext");
}

void Certificates::Run(const std::string& command) {
    const std::string line = "cd '" + dir.Path() + "' && " + command + " >>openssl.log 2>&1";
    // `ok` is tested first, so after one failure the remaining commands are skipped and it stays
    // false. What the commands printed is in openssl.log.
    ok = ok && std::system(line.c_str()) == 0;
}

void Certificates::Sign(const std::string& name, const std::string& authority,
                        const std::string& extensions) {
    Run("openssl x509 -req -in server.csr -CA " + authority + ".pem -CAkey " + authority +
        ".key -CAcreateserial -days 30 -out " + name +
        ".pem -extfile openssl.cnf -extensions " + extensions);
}

}  // namespace qrn::testing
