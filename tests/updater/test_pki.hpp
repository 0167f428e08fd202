#pragma once

// Certificates made at test time: a CA and leaves it signs, an expired leaf, a self-signed one.
// Nothing that expires is committed.

#include <memory>
#include <string>
#include <vector>

namespace movanith::test {

struct TestCertificate {
    std::string cert_pem;
    std::string key_pem;
};

class TestPki {
public:
    explicit TestPki(const std::string& ca_name = "Movanith Test CA"); // makes the CA
    TestPki(const TestPki&) = delete;
    TestPki& operator=(const TestPki&) = delete;
    ~TestPki();

    const std::string& ca_pem() const;

    // A leaf for the subject alternative names ("DNS:localhost", "IP:127.0.0.1"), signed by the
    // CA; `expired` makes one whose validity ended yesterday.
    TestCertificate leaf(const std::vector<std::string>& names, bool expired = false) const;

    // A certificate that signs itself, for the same kind of names.
    static TestCertificate self_signed(const std::vector<std::string>& names);

private:
    struct State;
    std::unique_ptr<State> state_;
};

} // namespace movanith::test
