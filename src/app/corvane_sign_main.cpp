// corvane-sign: the packaging step that signs an app folder for the
// self-updater outside macOS.
//   corvane-sign KEY APPFOLDER      writes APPFOLDER's signed manifest
//   corvane-sign --public-key KEY   prints the key's public half (the value
//                                   of the CORVANE_UPDATE_PUBLIC_KEY setting)
// KEY is a PEM Ed25519 private key (openssl genpkey -algorithm ed25519).
#include <cstdio>
#include <exception>
#include <string>

#include "app/update_manifest.hpp"
#include "core/platform/error.hpp"

int main(int argc, char** argv) {
    const std::string usage =
        "usage: corvane-sign KEY APPFOLDER\n"
        "       corvane-sign --public-key KEY\n";
    if (argc != 3) {
        std::fputs(usage.c_str(), stderr);
        return 2;
    }
    const std::string first = argv[1], second = argv[2];
    try {
        if (first == "--public-key") {
            std::printf("%s\n", corvane::UpdateManifest::publicKeyHex(second).c_str());
            return 0;
        }
        if (!first.empty() && first[0] == '-') {
            std::fputs(usage.c_str(), stderr);
            return 2;
        }
        corvane::UpdateManifest::sign(second, first);
        std::printf("signed %s\n", second.c_str());
        return 0;
    } catch (const std::exception& error) {
        std::fprintf(stderr, "corvane-sign: %s\n", corvane::describeError(error).c_str());
        return 1;
    }
}
