#include "core/usage/plan_reader.hpp"

#include <nlohmann/json.hpp>

#include "core/platform/crypto.hpp"
#include "core/platform/files.hpp"

namespace corvane {

PlanReader::Account PlanReader::read(const std::string& home) {
    Account account;
    // Claude Code keeps more than the account in this file and it grows with
    // use; the limit only keeps a wrong file from filling memory.
    constexpr size_t kAccountFileLimit = 256u * 1024 * 1024;
    const files::FileRead read = files::readRegularFile(files::join(home, ".claude.json"), kAccountFileLimit);
    if (!read.ok()) return account;
    const auto root = nlohmann::json::parse(read.bytes, nullptr, /*allow_exceptions=*/false);
    if (!root.is_object()) return account;
    const auto oauth = root.find("oauthAccount");
    if (oauth == root.end() || !oauth->is_object()) return account;

    if (auto type = oauth->find("organizationType"); type != oauth->end() && type->is_string()) {
        const auto& label = type->get_ref<const std::string&>();
        for (const char* allowedLabel : allowed)
            if (label == allowedLabel) account.plan = label;
    }
    if (auto uuid = oauth->find("accountUuid"); uuid != oauth->end() && uuid->is_string())
        account.fingerprint = crypto::sha256Hex(fingerprintPrefix, uuid->get_ref<const std::string&>());
    return account;
}

}  // namespace corvane
