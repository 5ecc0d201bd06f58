/*
 * Takes the set-up text from the first configured source, checks its form and hands it out twice,
 * as user name and as password. A source that is set but unusable ends the load with false; the
 * next one is not tried in its place. The local copies of the text are wiped on success and on
 * failure alike.
 */
#include "sdk/control/NetworkSetupCredentials.h"

#include "platform/AppDataFolder.h"
#include "platform/Environment.h"
#include "platform/OwnerOnlyFile.h"

bool NetworkSetupCredentials::isWellFormed(const std::string& text)
{
    // The length test comes first because it makes the two index reads valid. The 22 characters
    // carry 6 bits each, 132 in all, enough for the 128 bits of 16 bytes.
    if (text.size() != 24 || text[22] != '=' || text[23] != '=')
        return false;
    for (size_t i = 0; i < 22; ++i) {
        const char c = text[i];
        const bool base64 = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                            c == '+' || c == '/';
        if (!base64)
            return false;
    }
    return true;
}

bool NetworkSetupCredentials::load(NetworkSetupCredentials& out, std::string& problem)
{
    out.wipe();
    problem.clear();
    std::string text;
    std::optional<std::string> direct = platform::GetEnvironmentVariable(kSetupCredentialsVariable);
    // A variable that is set but empty counts as not set and falls through to the next source.
    if (direct && !direct->empty()) {
        text = *direct;
        platform::secureWipe(*direct);
    } else {
        const std::optional<std::string> named =
            platform::GetEnvironmentVariable(kSetupCredentialsFileVariable);
        std::string path;
        if (named && !named->empty()) {
            path = *named;
        } else {
            const std::string folder = platform::appDataFolder();
            if (folder.empty()) {
                problem = "no application-data folder for the credentials file";
                return false;
            }
            path = folder + "/zentrov/ortivanesdk/" + kSetupCredentialsFileName;
        }
        if (!platform::readOwnerOnlyFirstLine(path, text, problem)) {
            platform::secureWipe(text);
            return false;
        }
    }
    if (!isWellFormed(text)) {
        platform::secureWipe(text);
        problem = "the configured network set-up credentials are not a 24-character Base64 text";
        return false;
    }
    out.userName = text;
    out.password = text;
    platform::secureWipe(text);
    return true;
}

void NetworkSetupCredentials::wipe()
{
    platform::secureWipe(userName);
    platform::secureWipe(password);
}
