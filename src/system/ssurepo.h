#pragma once

#include <QDBusArgument>
#include <QList>
#include <QMetaType>
#include <QString>
#include <QVariantMap>

// One repository entry of the repository manager, on the bus as (ssa{sv}).
struct SsuRepo
{
    QString name;
    QString details;
    QVariantMap properties;
};

QDBusArgument &operator<<(QDBusArgument &argument, const SsuRepo &repo);
const QDBusArgument &operator>>(const QDBusArgument &argument, SsuRepo &repo);

// Registers SsuRepo and QList<SsuRepo> with the meta-type and D-Bus type systems.
void registerSsuRepoTypes();

Q_DECLARE_METATYPE(SsuRepo)
Q_DECLARE_METATYPE(QList<SsuRepo>)
