// Package signature database of the device.
#pragma once

#include <string>
#include <string_view>

#define PACKAGESIGNATURES_EXPORT __attribute__((visibility("default")))

namespace PackageSignatures {

class PACKAGESIGNATURES_EXPORT Database
{
public:
    // Path of the device's default signature database.
    static std::string defaultPath();

    // Opens (creating where needed) the database at `path`.
    explicit Database(std::string_view path);
    ~Database();

    Database(const Database &) = delete;
    Database &operator=(const Database &) = delete;

    // Adds the developer-mode signing keys to the trusted ones. True on success.
    bool trustPublicKeys();

private:
    std::string m_path;
    bool m_open = false;
};

} // namespace PackageSignatures
