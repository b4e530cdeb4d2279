#include "packagesignatures.h"

namespace PackageSignatures {

std::string Database::defaultPath()
{
    return "/var/lib/package-signatures";
}

Database::Database(std::string_view path) : m_path(path) {}

Database::~Database() = default;

bool Database::trustPublicKeys()
{
    return false;
}

} // namespace PackageSignatures
