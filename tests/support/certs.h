// Test certificates made in-process: a CA that issues server and client
// certificates (for DNS names and/or IP addresses, optionally expired) and
// self-signed ones. Everything is PEM text; TempDir puts it in files.
//
//   holvo::test::TestCa ca;
//   auto server = ca.Issue({.dnsNames = {"localhost"}, .ipAddresses = {"127.0.0.1"}});
//   holvo::test::TempDir dir;
//   std::string caFile = dir.Write("ca.pem", ca.CertPem());
#pragma once

#include <memory>
#include <string>
#include <vector>

namespace holvo::test {

struct KeyPair {
  std::string cert;  // PEM certificate
  std::string key;   // PEM private key (PKCS#8)
};

struct CertOptions {
  std::vector<std::string> dnsNames{};
  std::vector<std::string> ipAddresses{};
  bool expired = false;     // valid until yesterday
  bool clientAuth = false;  // a client certificate instead of a server one
  bool nodeAuth = false;    // both: a cluster node's, which takes either side of its links
};

class TestCa {
 public:
  explicit TestCa(const std::string& commonName = "holvo test CA");
  ~TestCa();
  TestCa(const TestCa&) = delete;
  TestCa& operator=(const TestCa&) = delete;

  const std::string& CertPem() const { return certPem_; }
  KeyPair Issue(const CertOptions& wanted) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  std::string certPem_;
};

// A certificate signed by its own key.
KeyPair SelfSigned(const CertOptions& wanted);

// A fresh directory under the system's temp dir, removed with its files.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& Path() const { return path_; }
  // Writes the file and returns its path.
  std::string Write(const std::string& name, const std::string& content) const;

 private:
  std::string path_;
};

}  // namespace holvo::test
