/*
 * Loads the settings into member variables at construction, so getters answer from memory and not
 * from the store. Away from macOS, QSettings reads and writes the store through a pair of JSON
 * functions registered as a custom format. Typed readers sit between the stored variants and the
 * members and decide when a default applies. Setters update the member, signal a change and then
 * go through one save function, which writes to disk before returning.
 */
#include "app/prefs.hpp"

#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>
#include <QIODevice>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonValue>

#include "core/build_settings.hpp"

namespace corvane {
namespace {

// The JSON store: one object, keys as QSettings names them, values as JSON
// booleans, strings, numbers and arrays, so each keeps its type on disk.
bool readJsonStore(QIODevice& device, QSettings::SettingsMap& map) {
    const QByteArray bytes = device.readAll();
    // A file that is empty or holds only white space counts as a store without settings, so it
    // doesn't lead to the damaged-file handling in the constructor.
    if (bytes.trimmed().isEmpty()) return true;
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(bytes, &error);
    // Valid JSON with another top level, such as an array, is refused too. Returning false makes
    // QSettings report FormatError, which the Prefs constructor checks.
    if (error.error != QJsonParseError::NoError || !document.isObject()) return false;
    const QJsonObject object = document.object();
    for (auto it = object.begin(); it != object.end(); ++it) map.insert(it.key(), it.value().toVariant());
    return true;
}

bool writeJsonStore(QIODevice& device, const QSettings::SettingsMap& map) {
    QJsonObject object;
    for (auto it = map.begin(); it != map.end(); ++it) object.insert(it.key(), QJsonValue::fromVariant(it.value()));
    return device.write(QJsonDocument(object).toJson(QJsonDocument::Indented)) >= 0;
}

// Tests the stored type because QVariant would convert a number to text: a stored 5 gives nullopt,
// not "5". A missing key arrives as an invalid variant and also gives nullopt, so the caller's
// default applies.
std::optional<QString> readString(const QVariant& value) {
    if (value.typeId() == QMetaType::QString) return value.toString();
    return std::nullopt;
}

// More lenient than the other readers: non-zero numbers count as true, as do "true", "yes" and "1"
// in any case, with surrounding blanks ignored. So " YES " is true, while "on" and a missing value
// are false.
bool readBool(const QVariant& value) {
    switch (value.typeId()) {
        case QMetaType::Bool: return value.toBool();
        case QMetaType::Int:
        case QMetaType::LongLong:
        case QMetaType::UInt:
        case QMetaType::ULongLong:
        case QMetaType::Double: return value.toDouble() != 0;
        case QMetaType::QString: {
            const QString text = value.toString().trimmed().toLower();
            return text == "true" || text == "yes" || text == "1";
        }
        default: return false;
    }
}

std::optional<QStringList> readStringList(const QVariant& value) {
    if (value.typeId() == QMetaType::QStringList) return value.toStringList();
    // JSON arrays come back as variant lists, so they take the item-by-item path below. One item
    // that is not a string rejects the whole list: ["/a", 3] gives nullopt, while [] gives an
    // empty list.
    if (value.typeId() != QMetaType::QVariantList) return std::nullopt;
    QStringList list;
    for (const QVariant& item : value.toList()) {
        if (item.typeId() != QMetaType::QString) return std::nullopt;
        list << item.toString();
    }
    return list;
}

}  // namespace

QSettings::Format Prefs::storeFormat() {
#ifdef __APPLE__
    return QSettings::NativeFormat;
#else
    // Each registerFormat call would claim another of Qt's few custom format slots. The static
    // registers once, and later calls return the same format.
    static const QSettings::Format format = QSettings::registerFormat("json", readJsonStore, writeJsonStore);
    return format;
#endif
}

// The organisation and application names must be set before this runs, because they determine
// which store is opened.
Prefs::Prefs(QObject* parent)
    : QObject(parent),
      settings_(storeFormat(), QSettings::UserScope, QCoreApplication::organizationName(),
                QCoreApplication::applicationName()) {
    if (settings_.status() == QSettings::FormatError) {
        // The next save writes a fresh store over it: keep what was there.
        const QString store = settings_.fileName();
        QString kept = store + ".damaged";
        // QFile::copy does not overwrite, so a free name is needed first. With ".damaged" and
        // ".damaged-2" present, the copy becomes ".damaged-3" and the earlier ones stay.
        for (int n = 2; QFileInfo::exists(kept); ++n) kept = store + ".damaged-" + QString::number(n);
        if (QFile::copy(store, kept))
            damagedStoreNotice_ =
                "The settings file could not be read, so the defaults are in use. The old file is "
                "kept as " +
                kept + ".";
        else
            damagedStoreNotice_ = "The settings file " + store + " could not be read, so the defaults are in use.";
    }
    // Members are assigned directly and not through the setters, so loading emits no signals and
    // writes nothing back.
    serverURL_ = readString(settings_.value("serverURL")).value_or(QString::fromUtf8(build::defaultSiteURL));
    sharePlan_ = readBool(settings_.value("sharePlan"));
    excluded_ = readStringList(settings_.value("excluded")).value_or(QStringList());
    dismissedUpdateVersion_ = readString(settings_.value("dismissedUpdateVersion")).value_or(QString());
    openAtLoginDecided_ = readBool(settings_.value("openAtLoginDecided"));
}

// Clears only the message; the copy made by the constructor stays on disk.
void Prefs::acknowledgeDamagedStore() { damagedStoreNotice_.clear(); }

void Prefs::save(const char* key, const QVariant& value) {
    settings_.setValue(QString::fromLatin1(key), value);
    // Written now rather than at some later idle moment, so a crash or a
    // second process sees the value at once.
    settings_.sync();
}

void Prefs::setServerURL(const QString& value) {
    // Compared before the assignment, which would otherwise hide the difference. The member is set
    // before the signal so that a directly connected slot calling serverURL() gets the new value.
    const bool changed = value != serverURL_;
    serverURL_ = value;
    if (changed) emit serverURLChanged();
    save("serverURL", value);
}

void Prefs::setSharePlan(bool value) {
    const bool changed = value != sharePlan_;
    sharePlan_ = value;
    if (changed) emit sharePlanChanged();
    save("sharePlan", value);
}

void Prefs::setExcluded(const QStringList& value) {
    // The comparison includes order: the same folders in another sequence count as a change and
    // emit the signal.
    const bool changed = value != excluded_;
    excluded_ = value;
    if (changed) emit excludedChanged();
    // As a list of variants: the JSON store writes it as an array even when
    // it is empty.
    QVariantList list;
    for (const QString& folder : value) list << folder;
    save("excluded", list);
}

void Prefs::setDismissedUpdateVersion(const QString& value) {
    const bool changed = value != dismissedUpdateVersion_;
    dismissedUpdateVersion_ = value;
    if (changed) emit dismissedUpdateVersionChanged();
    save("dismissedUpdateVersion", value);
}

void Prefs::setOpenAtLoginDecided(bool value) {
    const bool changed = value != openAtLoginDecided_;
    openAtLoginDecided_ = value;
    if (changed) emit openAtLoginDecidedChanged();
    save("openAtLoginDecided", value);
}

}  // namespace corvane
