/*
 * Fills a directory of trusted package keys from the .key files shipped with the image. The
 * constructor prepares the database directory and keeps the outcome; trustPublicKeys() goes by it
 * before copying the keys one by one.
 */
#include "packagesignatures.h"

#include <filesystem>
#include <system_error>
#include <vector>

namespace fs = std::filesystem;

namespace PackageSignatures {

namespace {
// The signing keys of the developer-mode packages, shipped with the image.
const char DeveloperModeKeys[] = "/usr/share/package-signatures/developer-mode";

std::vector<fs::path> developerModeKeys()
{
    std::vector<fs::path> keys;
    std::error_code error;
    // A directory that cannot be opened yields an empty list, which trustPublicKeys() turns into
    // false.
    for (fs::directory_iterator it(DeveloperModeKeys, error), end; !error && it != end;
         it.increment(error)) {
        if (it->path().extension() == ".key" && it->is_regular_file(error))
            keys.push_back(it->path());
    }
    return keys;
}
} // namespace

std::string Database::defaultPath()
{
    return "/var/lib/package-signatures";
}

Database::Database(std::string_view path) : m_path(path)
{
    std::error_code error;
    // The return value is false for a directory that already exists, so success is read from the
    // error code.
    fs::create_directories(m_path, error);
    m_open = !error && fs::is_directory(m_path, error);
}

Database::~Database() = default;

bool Database::trustPublicKeys()
{
    if (!m_open)
        return false;
    const std::vector<fs::path> keys = developerModeKeys();
    if (keys.empty())
        return false;

    const fs::path trusted = fs::path(m_path) / "trusted";
    std::error_code error;
    fs::create_directories(trusted, error);
    if (error)
        return false;
    for (const fs::path &key : keys) {
        // Overwriting lets a repeated call succeed; after a failure the keys copied earlier stay.
        if (!fs::copy_file(key, trusted / key.filename(), fs::copy_options::overwrite_existing,
                           error))
            return false;
    }
    return true;
}

} // namespace PackageSignatures
