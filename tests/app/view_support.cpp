/*
 * Builds the seams that keep a model and a panel inside temporary folders, and reads a widget tree
 * back as text. The callbacks write into the scene that made them: a test queues folderAnswers,
 * acts on the view, then reads opened or quitRequests, and the scene has to outlive those
 * callbacks. Text and button lookups share one position-sorted walk, so both follow screen order.
 */
#include "view_support.hpp"

#include <QAbstractButton>
#include <QCoreApplication>
#include <QDir>
#include <QLabel>
#include <QThreadPool>
#include <QtTest>
#include <algorithm>

namespace corvane::testing {

ViewScene::ViewScene() {
    appFolder = makeAppFolder(apps.path(), "CorvaneAgent.app", "0.1.27");
    appDir = appFolder + "/Contents/MacOS";
}

AgentModel::Seams ViewScene::modelSeams() {
    AgentModel::Seams s;
    s.environment = Environment::fixed(home.path());
    s.applicationDir = appDir;
    s.applicationFolder = appFolder;
    s.service = service;
    s.openUrl = [this](const QUrl& url) { opened.push_back(url); };
    s.downloadBaseURL = *Url::parse("http://127.0.0.1:9/downloads/");
    Updater::Config config = Updater::Config::standard();
    config.method = Updater::Method::manifest;
    config.temporaryFolder = apps.path();
    // Reports success without starting a process; together with the empty quit, an install attempt
    // cannot relaunch or end the test program.
    config.launchDetached = [](const std::string&, const std::vector<std::string>&) { return true; };
    config.quit = [] {};
    config.runningExecutable = appDir + "/CorvaneAgent";
    s.updater = Updater(config);
    s.clock = systemClock();
    s.loginPollSeconds = 0.05;
    s.pollSeconds = 0.1;
    return s;
}

MenuView::Seams ViewScene::viewSeams() {
    MenuView::Seams s;
    s.clock = systemClock();
    s.openUrl = [this](const QUrl& url) { opened.push_back(url); };
    s.chooseFolder = [this]() -> std::optional<QString> {
        // Answers are used up from the front: with two queued, the third call gets nullopt, which
        // stands for cancel.
        if (folderAnswers.empty()) return std::nullopt;
        QString answer = folderAnswers.front();
        folderAnswers.erase(folderAnswers.begin());
        return answer;
    };
    s.quit = [this] { ++quitRequests; };
    return s;
}

namespace {

// Qt reads && in a button text as a literal &, so "Update && Restart" becomes "Update & Restart".
QString plain(QString text) { return text.remove(QChar(0x200B)).replace("&&", "&"); }

// Top-to-bottom, then left-to-right, in the root's coordinates.
template <class W>
std::vector<W*> visibleInOrder(const QWidget* root) {
    std::vector<W*> found;
    for (W* w : root->findChildren<W*>())
        if (w->isVisibleTo(root)) found.push_back(w);
    // Stable, because a container and its first child can share a corner and should keep their
    // tree order.
    std::stable_sort(found.begin(), found.end(), [root](W* a, W* b) {
        const QPoint pa = a->mapTo(root, QPoint(0, 0)), pb = b->mapTo(root, QPoint(0, 0));
        return pa.y() != pb.y() ? pa.y() < pb.y() : pa.x() < pb.x();
    });
    return found;
}

}  // namespace

QStringList visibleTexts(const QWidget* root) {
    QStringList texts;
    std::vector<QWidget*> widgets;
    for (QWidget* w : visibleInOrder<QWidget>(root))
        if (qobject_cast<QLabel*>(w) || qobject_cast<QAbstractButton*>(w)) widgets.push_back(w);
    for (QWidget* w : widgets) {
        const QString text =
            qobject_cast<QLabel*>(w) ? qobject_cast<QLabel*>(w)->text() : qobject_cast<QAbstractButton*>(w)->text();
        if (!text.isEmpty()) texts << plain(text);
    }
    return texts;
}

QWidget* findButton(const QWidget* root, const QString& text) {
    for (QAbstractButton* b : visibleInOrder<QAbstractButton>(root))
        if (plain(b->text()) == text) return b;
    return nullptr;
}

QString saveScreenshot(QWidget* root, const QString& name) {
    QDir().mkpath(CORVANE_SCREENSHOTS);
    const QString path = QString(CORVANE_SCREENSHOTS) + "/" + name + ".png";
    root->grab().save(path);
    return path;
}

void settle(int milliseconds) {
    // Finished workers may leave events for the wait to deliver; handling those can start new
    // work, hence the second round.
    QThreadPool::globalInstance()->waitForDone();
    QTest::qWait(milliseconds);
    QThreadPool::globalInstance()->waitForDone();
    QCoreApplication::processEvents();
}

}  // namespace corvane::testing
