#pragma once
// Where the local test environment lives and how to reach its scripts.
//
// The environment folder is $KD_TEST_ENV_DIR when set, else "testenv" in
// the build tree. It holds the test CA (ca/), the object store and the env
// files the scripts write. Every call is safe from several threads and
// several test processes at once (the scripts lock what they share).

#include <map>
#include <string>

struct KDTestCA {
    std::string dir;            // the folder of make-test-ca.sh
    std::string caFile;         // the CA clients must be given
    std::string unknownCaFile;  // a second CA nobody trusts
    // Certificate and key files of a kind: "server", "expired", "wronghost", "unknown".
    std::string CertFile(const std::string& kind) const { return dir + "/" + kind + ".pem"; }
    std::string KeyFile(const std::string& kind) const { return dir + "/" + kind + ".key"; }
};

class KDTestEnv {
public:
    static std::string SourceDir();  // the repository root
    static std::string EnvDir();     // created when missing
    static std::string Python();     // $KD_TEST_PYTHON, else /usr/bin/python3, else python3
    // Environment variables for the scripts (KD_TEST_ENV_DIR).
    static std::map<std::string, std::string> ScriptEnvironment();

    // Makes the test CA once (per environment folder) and returns its files.
    // Throws std::runtime_error when openssl fails.
    static const KDTestCA& TestCA();

    // KEY=VALUE lines of an env file; throws std::runtime_error when unreadable.
    static std::map<std::string, std::string> ReadEnvFile(const std::string& path);
};
