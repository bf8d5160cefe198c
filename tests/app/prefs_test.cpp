// The app's saved settings: defaults, saving at assignment, reading back in
// a fresh Prefs, and values of the wrong type.
#include <QDir>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSignalSpy>
#include <QtTest>
#include <fstream>

#include "app/prefs.hpp"
#include "app_test_support.hpp"
#include "core/build_settings.hpp"

using namespace corvane;
using namespace corvane::testing;

// Stores written by hand (moc cannot read raw string literals inside the class).
const char* const wrongTypes0 =
    R"({"serverURL": 42, "sharePlan": {"a": 1}, "excluded": {"x": "y"}, "dismissedUpdateVersion": 28})";
// A bare string is not taken as a list of one: the row built from this expects no excluded
// folders, not "/a/b".
const char* const wrongTypes1 = R"({"excluded": "/a/b", "dismissedUpdateVersion": ["0.1.28"]})";
// One wrong element spoils the whole list. The expected result is empty, so "/a" is not kept just
// because it is a string itself.
const char* const wrongTypes2 = R"({"excluded": ["/a", 3]})";
// The text "YES" is expected to read as true, while "maybe" below falls back to the default false.
// The valid URL beside it must still come through.
const char* const wrongTypes3 = R"({"sharePlan": "YES", "serverURL": "http://x.test/"})";
const char* const wrongTypes4 = R"({"sharePlan": "maybe"})";

// Each test creates its SettingsSandbox before any Prefs. Prefs takes no path here, so the sandbox
// has to be in place first for both to mean the same store file.
class PrefsTest : public QObject {
    Q_OBJECT

private:
    // Parses the file directly, so a test can check what was written without relying on Prefs to
    // read it. Text that does not parse gives an empty object, in which every key looks absent.
    QJsonObject storedObject(const SettingsSandbox& sandbox) {
        return QJsonDocument::fromJson(QByteArray::fromStdString(readWholeFile(sandbox.storeFile()))).object();
    }

private slots:
    void firstLaunchGivesTheDefaults() {
        SettingsSandbox sandbox;
        Prefs prefs;
        QCOMPARE(prefs.serverURL(), QString::fromUtf8(build::defaultSiteURL));
        QCOMPARE(prefs.sharePlan(), false);
        QCOMPARE(prefs.excluded(), QStringList());
        QCOMPARE(prefs.dismissedUpdateVersion(), QString());
        // Reading writes nothing.
        QVERIFY(!QFile::exists(QString::fromStdString(sandbox.storeFile())));
    }

    void eachSettingIsSavedAtAssignmentAndReadBackByANewPrefs() {
        SettingsSandbox sandbox;
        {
            Prefs prefs;
            // The spies count only signals sent after they are connected, so all four are set up
            // before the first assignment.
            QSignalSpy urlSpy(&prefs, &Prefs::serverURLChanged);
            QSignalSpy shareSpy(&prefs, &Prefs::sharePlanChanged);
            QSignalSpy excludedSpy(&prefs, &Prefs::excludedChanged);
            QSignalSpy dismissedSpy(&prefs, &Prefs::dismissedUpdateVersionChanged);

            prefs.setServerURL("http://127.0.0.1:9/");
            // Saved by the assignment itself: the file already holds it.
            QCOMPARE(storedObject(sandbox).value("serverURL").toString(), QString("http://127.0.0.1:9/"));
            prefs.setSharePlan(true);
            prefs.setExcluded({"/Users/a/secret", "/Users/a/client, work"});
            prefs.setDismissedUpdateVersion("0.1.28");

            QCOMPARE(urlSpy.count(), 1);
            QCOMPARE(shareSpy.count(), 1);
            QCOMPARE(excludedSpy.count(), 1);
            QCOMPARE(dismissedSpy.count(), 1);

            const QJsonObject stored = storedObject(sandbox);
            QCOMPARE(stored.value("sharePlan").toBool(), true);
            QVERIFY(stored.value("sharePlan").isBool());
            QVERIFY(stored.value("excluded").isArray());
            QCOMPARE(stored.value("dismissedUpdateVersion").toString(), QString("0.1.28"));
        }
        // The first Prefs is already destroyed here, so these values can only have come through
        // the store.
        Prefs again;
        QCOMPARE(again.serverURL(), QString("http://127.0.0.1:9/"));
        QCOMPARE(again.sharePlan(), true);
        // A folder name with ", " stays one folder (INI files would split it).
        QCOMPARE(again.excluded(), QStringList({"/Users/a/secret", "/Users/a/client, work"}));
        QCOMPARE(again.dismissedUpdateVersion(), QString("0.1.28"));
    }

    void aOneFolderListStaysAList() {
        SettingsSandbox sandbox;
        { Prefs().setExcluded({"/only/one"}); }
        QCOMPARE(Prefs().excluded(), QStringList({"/only/one"}));
    }

    void removingTheLastFolderStoresAnEmptyList() {
        SettingsSandbox sandbox;
        {
            Prefs prefs;
            // The list starts out empty by default, so a folder goes in first to make the second
            // call a real removal.
            prefs.setExcluded({"/tmp/x"});
            prefs.setExcluded({});
        }
        // An absent key and a stored empty list both read back as an empty QStringList. Only the
        // file itself can tell them apart.
        const QJsonObject stored = storedObject(sandbox);
        QVERIFY2(stored.contains("excluded"), "stored, not absent");
        QVERIFY(stored.value("excluded").isArray());
        QCOMPARE(stored.value("excluded").toArray().size(), 0);
        QCOMPARE(Prefs().excluded(), QStringList());
    }

    // Qt Test runs this before the test of the same name without "_data", then runs that test once
    // per row. Column names and types must match its QFETCH and QTEST uses.
    void aStoredValueOfTheWrongTypeReadsAsAbsent_data() {
        QTest::addColumn<QByteArray>("store");
        QTest::addColumn<QString>("serverURL");
        QTest::addColumn<bool>("sharePlan");
        QTest::addColumn<QStringList>("excluded");
        QTest::addColumn<QString>("dismissed");
        const QString site = QString::fromUtf8(build::defaultSiteURL);
        QTest::newRow("numbers and objects") << QByteArray(wrongTypes0) << site << false << QStringList() << QString();
        QTest::newRow("a string where a list belongs")
            << QByteArray(wrongTypes1) << site << false << QStringList() << QString();
        QTest::newRow("a list with a number in it")
            << QByteArray(wrongTypes2) << site << false << QStringList() << QString();
        QTest::newRow("a boolean the lookup can read from text")
            << QByteArray(wrongTypes3) << QString("http://x.test/") << true << QStringList() << QString();
        QTest::newRow("a boolean it cannot") << QByteArray(wrongTypes4) << site << false << QStringList() << QString();
        // The only row whose text does not begin with "{", so the only one where a damage notice
        // is expected. Its "true" must not leak into sharePlan.
        QTest::newRow("a store that is not JSON")
            << QByteArray("sharePlan=true\n") << site << false << QStringList() << QString();
    }

    void aStoredValueOfTheWrongTypeReadsAsAbsent() {
        QFETCH(QByteArray, store);
        SettingsSandbox sandbox;
        // An ofstream creates a file but not its directories. Without this the write would fail
        // silently and the test would see plain defaults.
        QDir().mkpath(QFileInfo(QString::fromStdString(sandbox.storeFile())).path());
        // The temporary stream is flushed and closed at the end of this statement, before Prefs is
        // constructed.
        std::ofstream(sandbox.storeFile()) << store.toStdString();
        Prefs prefs;
        QTEST(prefs.serverURL(), "serverURL");
        QTEST(prefs.sharePlan(), "sharePlan");
        QTEST(prefs.excluded(), "excluded");
        QTEST(prefs.dismissedUpdateVersion(), "dismissed");
        // A readable store with odd values is no damaged store.
        QCOMPARE(prefs.damagedStoreNotice().isEmpty(), store.trimmed().startsWith('{'));
    }

    // A damaged store: kept beside the fresh one (a second damage gets a
    // name of its own), said once, and the next launch says nothing.
    void aDamagedStoreIsKeptAndSaidOnce() {
        SettingsSandbox sandbox;
        // Cut off in the middle of "true", so the document does not parse, although the excluded
        // list before it is complete. Nothing is salvaged from it: excluded reads as empty below.
        const std::string damaged = "{\"excluded\": [\"/work/secret\"], \"sharePlan\": tr";
        QDir().mkpath(QFileInfo(QString::fromStdString(sandbox.storeFile())).path());
        std::ofstream(sandbox.storeFile()) << damaged;
        {
            Prefs prefs;
            QCOMPARE(prefs.excluded(), QStringList());
            const QString kept = QString::fromStdString(sandbox.storeFile()) + ".damaged";
            QCOMPARE(prefs.damagedStoreNotice(),
                     "The settings file could not be read, so the defaults are in use. The old file is kept as " +
                         kept + ".");
            // Saving after the damage has to write a fresh store and leave the kept copy as it
            // was, byte for byte, which is why both files are checked after this assignment.
            prefs.setExcluded({"/w/new"});
            QCOMPARE(readWholeFile(kept.toStdString()), damaged);
            QCOMPARE(storedObject(sandbox).value("excluded").toArray().size(), 1);
            prefs.acknowledgeDamagedStore();
            QVERIFY(prefs.damagedStoreNotice().isEmpty());
        }
        QVERIFY(Prefs().damagedStoreNotice().isEmpty());
        // The ".damaged" copy from the first round still exists, so this second one must go to
        // ".damaged-2" instead of replacing it.
        std::ofstream(sandbox.storeFile(), std::ios::trunc) << "garbage again";
        QVERIFY(Prefs().damagedStoreNotice().endsWith(".damaged-2."));
        QCOMPARE(readWholeFile(sandbox.storeFile() + ".damaged-2"), std::string("garbage again"));
    }

    void assigningTheSameValueSavesWithoutNotifying() {
        SettingsSandbox sandbox;
        Prefs prefs;
        QSignalSpy spy(&prefs, &Prefs::sharePlanChanged);
        // False is already the default, so the value does not change and no signal is due.
        prefs.setSharePlan(false);
        QCOMPARE(spy.count(), 0);
        // No store was written before the assignment, so a boolean here proves the save took
        // place. Using toBool() would not, as it gives false for a missing key too.
        QVERIFY(storedObject(sandbox).value("sharePlan").isBool());
    }
};

// Runs the tests under a QCoreApplication, which is enough because nothing here needs a window.
QTEST_GUILESS_MAIN(PrefsTest)
#include "prefs_test.moc"
