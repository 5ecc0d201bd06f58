#pragma once
// The user name and password that a network set-up request carries.
//
// They are configuration, never part of the library: the text comes from the environment variable
// "ORTIVANE_SETUP_CREDENTIALS", else from the file named by "ORTIVANE_SETUP_CREDENTIALS_FILE", else
// from "zentrov/ortivanesdk/setup-credentials" in the user's application-data folder. A file is
// read only when it is a regular file owned by the current user that nobody else may read or
// write. The text is 24 Base64 characters (16 bytes) and serves as user name and as password.
// It is never written to a log.

#include <string>

struct NetworkSetupCredentials {
    std::string userName;
    std::string password;

    // Reads the configuration afresh. False when none is configured or the configured value is
    // unusable; `problem` then says why, without the value itself.
    static bool load(NetworkSetupCredentials& out, std::string& problem);

    // True for 22 Base64 characters followed by "==", the text form of 16 bytes.
    static bool isWellFormed(const std::string& text);

    // Overwrites both texts before they are released.
    void wipe();
    ~NetworkSetupCredentials() { wipe(); }
};

inline constexpr const char* kSetupCredentialsVariable = "ORTIVANE_SETUP_CREDENTIALS";
inline constexpr const char* kSetupCredentialsFileVariable = "ORTIVANE_SETUP_CREDENTIALS_FILE";
inline constexpr const char* kSetupCredentialsFileName = "setup-credentials";
