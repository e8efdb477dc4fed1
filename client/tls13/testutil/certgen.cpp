/*
 * Creates short-lived test certificates by running the openssl tool and keeps them as files in a
 * TempDir. MakeLeaf calls MakeCa first and signs with its key, and both return early when their
 * certificate file already exists. A command that fails raises an exception.
 */
#include "client/tls13/testutil/certgen.h"

#include <unistd.h>

#include <fstream>
#include <stdexcept>

namespace nv::tls13::testutil {

namespace {
void Run(const std::vector<std::string>& argv) {
  std::string out;
  // The captured text includes stderr, so the exception carries openssl's own message.
  if (RunCommand(argv, &out) != 0) throw std::runtime_error("command failed: " + argv[0] + out);
}
const char* KindName(KeyKind k) {
  switch (k) {
    case KeyKind::kRsa:
      return "rsa";
    case KeyKind::kEcdsa:
      return "ecdsa";
    case KeyKind::kEd25519:
      return "ed25519";
  }
  return "";
}
}  // namespace

std::string MakeCa(const TempDir& dir, const std::string& name) {
  std::string crt = dir.File(name + ".crt"), key = dir.File(name + ".key");
  if (access(crt.c_str(), R_OK) == 0) return crt;
  Run({"openssl",
       "req",
       "-x509",
       "-newkey",
       "ec",
       "-pkeyopt",
       "ec_paramgen_curve:P-256",
       "-keyout",
       key,
       "-out",
       crt,
       "-days",
       "2",
       "-nodes",
       "-subj",
       "/CN=nv test " + name,
       "-addext",
       "basicConstraints=critical,CA:TRUE",
       "-addext",
       "keyUsage=critical,keyCertSign,cRLSign"});
  return crt;
}

CertFiles MakeLeaf(const TempDir& dir, KeyKind kind, const std::string& ca_name,
                   const std::string& cn) {
  // Key kind, CA and name all go into the file name, as in rsa-ca-localhost.crt, so different
  // leaves can share a directory.
  std::string base = dir.File(std::string(KindName(kind)) + "-" + ca_name + "-" + cn);
  CertFiles f{base + ".crt", base + ".key"};
  if (access(f.cert.c_str(), R_OK) == 0) return f;
  MakeCa(dir, ca_name);
  switch (kind) {
    case KeyKind::kRsa:
      Run({"openssl", "genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048", "-out",
           f.key});
      break;
    case KeyKind::kEcdsa:
      Run({"openssl", "genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256", "-out",
           f.key});
      break;
    case KeyKind::kEd25519:
      Run({"openssl", "genpkey", "-algorithm", "ED25519", "-out", f.key});
      break;
  }
  std::string ext = base + ".ext";
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before openssl reads it.
  std::ofstream(ext) << "basicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n"
                     << "subjectAltName=DNS:" << cn << ",IP:127.0.0.1\n";
  Run({"openssl", "req", "-new", "-key", f.key, "-subj", "/CN=" + cn, "-out", base + ".csr"});
  // The extensions are supplied at signing through the extension file; the request above carries
  // only the subject and key.
  Run({"openssl", "x509", "-req", "-in", base + ".csr", "-CA", dir.File(ca_name + ".crt"), "-CAkey",
       dir.File(ca_name + ".key"), "-CAcreateserial", "-days", "2", "-out", f.cert, "-extfile",
       ext});
  return f;
}

}  // namespace nv::tls13::testutil
