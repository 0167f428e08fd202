/*
 * Builds X.509 certificates in memory with OpenSSL and hands them out as PEM text. A TestPki makes
 * its CA key and certificate when constructed and keeps them, so that each later leaf is signed by
 * the same CA. Leaves and self-signed certificates get a fresh key, and one routine builds them
 * all, with the issuer arguments deciding who signs.
 */
#include "test_pki.hpp"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <stdexcept>

namespace movanith::test {

namespace {

// These deleters release the OpenSSL objects through their own free functions, also when a failed
// check throws halfway through a certificate.
struct KeyFree {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct CertFree {
    void operator()(X509* c) const { X509_free(c); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;
using Cert = std::unique_ptr<X509, CertFree>;

void check(bool ok, const char* what) {
    if (!ok) {
        throw std::runtime_error(std::string("test certificate: ") + what);
    }
}

Key new_key() {
    Key key(EVP_EC_gen("P-256"));
    check(key != nullptr, "key");
    return key;
}

// `value` is in OpenSSL's configuration syntax. The context names both certificates because some
// values are computed from them: "hash" for the key identifier reads the subject's public key, so
// that key must be set before this is called.
void add_extension(X509* cert, X509* issuer, int nid, const std::string& value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
    check(ext != nullptr, "extension");
    X509_add_ext(cert, ext, -1);
    // X509_add_ext stores a copy, so the extension made here is still ours to free.
    X509_EXTENSION_free(ext);
}

// `issuer`/`issuer_key` null: the certificate signs itself.
Cert make_cert(EVP_PKEY* key, const std::string& common_name, X509* issuer, EVP_PKEY* issuer_key,
               bool ca, const std::vector<std::string>& names, bool expired) {
    // Shared by all certificates of the process, so two from the same issuer do not carry the same
    // serial number; the first gets 1001.
    static long serial = 1000;
    Cert cert(X509_new());
    // The field counts from zero: 2 means version 3, the version that allows extensions.
    X509_set_version(cert.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), ++serial);
    const long day = 24 * 60 * 60;
    // An expired certificate runs from 30 days ago to yesterday, a current one from yesterday to
    // 30 days ahead, which leaves room for a clock that is slightly behind.
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), expired ? -30 * day : -day);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), expired ? -day : 30 * day);
    X509_set_pubkey(cert.get(), key);
    X509_NAME* name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                               reinterpret_cast<const unsigned char*>(common_name.c_str()), -1, -1,
                               0);
    X509_set_issuer_name(cert.get(), issuer ? X509_get_subject_name(issuer) : name);
    X509* signer = issuer ? issuer : cert.get();
    add_extension(cert.get(), signer, NID_basic_constraints, ca ? "critical,CA:TRUE" : "CA:FALSE");
    add_extension(cert.get(), signer, NID_key_usage,
                  ca ? "critical,keyCertSign,cRLSign" : "critical,digitalSignature");
    add_extension(cert.get(), signer, NID_subject_key_identifier, "hash");
    if (!ca) {
        add_extension(cert.get(), signer, NID_ext_key_usage, "serverAuth");
    }
    if (!names.empty()) {
        std::string san;
        for (const auto& n : names) {
            san += (san.empty() ? "" : ",") + n;
        }
        add_extension(cert.get(), signer, NID_subject_alt_name, san);
    }
    // Signing comes last because the signature covers the fields and extensions set above.
    // X509_sign returns the signature's size, or 0 on failure.
    check(X509_sign(cert.get(), issuer_key ? issuer_key : key, EVP_sha256()) > 0, "sign");
    return cert;
}

std::string cert_pem(X509* cert) {
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(bio, cert);
    char* data = nullptr;
    long length = BIO_get_mem_data(bio, &data);
    // `data` points into the BIO's own buffer, so the text is copied before the BIO is freed.
    std::string out(data, static_cast<std::size_t>(length));
    BIO_free(bio);
    return out;
}

std::string key_pem(EVP_PKEY* key) {
    BIO* bio = BIO_new(BIO_s_mem());
    // No cipher is given, so the key is written unencrypted and a test server can load it without
    // a password.
    PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
    char* data = nullptr;
    long length = BIO_get_mem_data(bio, &data);
    std::string out(data, static_cast<std::size_t>(length));
    BIO_free(bio);
    return out;
}

} // namespace

struct TestPki::State {
    Key key;
    Cert cert;
    std::string pem;
};

TestPki::TestPki(const std::string& ca_name) : state_(std::make_unique<State>()) {
    state_->key = new_key();
    state_->cert = make_cert(state_->key.get(), ca_name, nullptr, nullptr, true, {}, false);
    state_->pem = cert_pem(state_->cert.get());
}

// Defined here, where State is complete, because unique_ptr needs the full type to delete it.
TestPki::~TestPki() = default;

const std::string& TestPki::ca_pem() const {
    return state_->pem;
}

TestCertificate TestPki::leaf(const std::vector<std::string>& names, bool expired) const {
    Key key = new_key();
    Cert cert = make_cert(key.get(), "movanith test server", state_->cert.get(), state_->key.get(),
                          false, names, expired);
    return {cert_pem(cert.get()), key_pem(key.get())};
}

// Not marked as a CA and signed with its own key, so no TestPki's ca_pem() vouches for it.
TestCertificate TestPki::self_signed(const std::vector<std::string>& names) {
    Key key = new_key();
    Cert cert =
        make_cert(key.get(), "self-signed test server", nullptr, nullptr, false, names, false);
    return {cert_pem(cert.get()), key_pem(key.get())};
}

} // namespace movanith::test
