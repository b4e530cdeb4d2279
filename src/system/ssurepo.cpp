/*
 * Carries an SsuRepo over D-Bus in both directions. The two operators must handle the same fields
 * in the same order, and registerSsuRepoTypes() has to run before Qt can marshal the type or a
 * list of it.
 */
#include "ssurepo.h"

#include <QDBusMetaType>

QDBusArgument &operator<<(QDBusArgument &argument, const SsuRepo &repo)
{
    argument.beginStructure();
    argument << repo.name << repo.details;
    // Naming both types up front gives even an empty map its full signature.
    argument.beginMap(QVariant::String, qMetaTypeId<QDBusVariant>());
    for (auto it = repo.properties.constBegin(); it != repo.properties.constEnd(); ++it) {
        argument.beginMapEntry();
        argument << it.key() << QDBusVariant(it.value());
        argument.endMapEntry();
    }
    argument.endMap();
    argument.endStructure();
    return argument;
}

const QDBusArgument &operator>>(const QDBusArgument &argument, SsuRepo &repo)
{
    argument.beginStructure();
    argument >> repo.name >> repo.details;
    argument.beginMap();
    // Drops entries that a reused `repo` still holds.
    repo.properties.clear();
    while (!argument.atEnd()) {
        QString key;
        QDBusVariant value;
        argument.beginMapEntry();
        argument >> key >> value;
        argument.endMapEntry();
        repo.properties.insert(key, value.variant());
    }
    argument.endMap();
    argument.endStructure();
    return argument;
}

void registerSsuRepoTypes()
{
    qDBusRegisterMetaType<SsuRepo>();
    qDBusRegisterMetaType<QList<SsuRepo>>();
}
