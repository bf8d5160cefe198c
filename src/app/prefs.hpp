// The menu-bar app's saved settings, in the app's own settings store
// (QSettings of the organisation and application names the shell sets once:
// the user-defaults domain on macOS, a JSON file elsewhere). Each setting is
// read once at construction; assigning one notifies and saves it at once.
#pragma once

#include <QObject>
#include <QSettings>
#include <QString>
#include <QStringList>

namespace corvane {

class Prefs : public QObject {
    Q_OBJECT
    Q_PROPERTY(QString serverURL READ serverURL WRITE setServerURL NOTIFY serverURLChanged)
    Q_PROPERTY(bool sharePlan READ sharePlan WRITE setSharePlan NOTIFY sharePlanChanged)
    Q_PROPERTY(QStringList excluded READ excluded WRITE setExcluded NOTIFY excludedChanged)
    Q_PROPERTY(QString dismissedUpdateVersion READ dismissedUpdateVersion WRITE setDismissedUpdateVersion NOTIFY
                   dismissedUpdateVersionChanged)
    Q_PROPERTY(
        bool openAtLoginDecided READ openAtLoginDecided WRITE setOpenAtLoginDecided NOTIFY openAtLoginDecidedChanged)

public:
    // Reads "serverURL", "sharePlan", "excluded", "dismissedUpdateVersion"
    // and "openAtLoginDecided" from the app's store; a missing value, or one
    // stored with another type, gives the default (the build's site URL,
    // false, no folders, "", false). A
    // store that cannot be read is copied aside first (damagedStoreNotice).
    explicit Prefs(QObject* parent = nullptr);

    // The store Prefs uses: the native one on macOS; elsewhere a JSON file,
    // because the INI files Qt writes there lose the types of the values (an
    // empty list reads back as absent, a one-element list as a string).
    static QSettings::Format storeFormat();

    QString serverURL() const { return serverURL_; }
    bool sharePlan() const { return sharePlan_; }
    QStringList excluded() const { return excluded_; }
    QString dismissedUpdateVersion() const { return dismissedUpdateVersion_; }
    // Whether "Open at login" has been set once, by the first start of the
    // service or by the user: from then on only the user changes it.
    bool openAtLoginDecided() const { return openAtLoginDecided_; }

    // When the store could not be read at construction (a damaged file), it
    // is kept as it was beside the new one, and this says so until
    // acknowledged; the settings start from their defaults.
    const QString& damagedStoreNotice() const { return damagedStoreNotice_; }
    void acknowledgeDamagedStore();

    // Each one saves the value under its key, whatever it was before, and
    // notifies when the value changed.
    void setServerURL(const QString& value);
    void setSharePlan(bool value);
    void setExcluded(const QStringList& value);
    void setDismissedUpdateVersion(const QString& value);
    void setOpenAtLoginDecided(bool value);

signals:
    void serverURLChanged();
    void sharePlanChanged();
    void excludedChanged();
    void dismissedUpdateVersionChanged();
    void openAtLoginDecidedChanged();

private:
    void save(const char* key, const QVariant& value);

    QSettings settings_;
    QString serverURL_;
    bool sharePlan_ = false;
    QStringList excluded_;
    QString dismissedUpdateVersion_;
    bool openAtLoginDecided_ = false;
    QString damagedStoreNotice_;
};

}  // namespace corvane
