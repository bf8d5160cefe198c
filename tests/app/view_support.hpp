// Shared by the widget tests: a model in a temporary home with a background
// service that is never loaded, what the views' seams were asked to do, and
// reading a widget tree the way a person reads the screen.
#pragma once

#include <QStringList>
#include <QUrl>
#include <QWidget>
#include <memory>
#include <string>
#include <vector>

#include "app/agent_model.hpp"
#include "app/menu_view.hpp"
#include "app_test_support.hpp"
#include "support/temp_home.hpp"

namespace corvane::testing {

// Answers "not loaded" and refuses to start: the view tests never reach a
// service manager.
class IdleService : public BackgroundService {
public:
    bool isLoaded() const override { return false; }
    std::optional<ServiceConfig> currentConfig() const override { return std::nullopt; }
    std::string start(const ServiceConfig&) const override { throw Error("not in this test"); }
    void stop() const override {}
    std::string logLocation() const override { return {}; }
};

struct ViewScene {
    SettingsSandbox settings;
    TempDir home, apps;
    std::string appFolder, appDir;
    std::vector<QUrl> opened;
    std::vector<QString> folderAnswers;  // what the folder chooser answers next; empty: cancel
    int quitRequests = 0;
    std::shared_ptr<const BackgroundService> service = std::make_shared<IdleService>();

    ViewScene();
    AgentModel::Seams modelSeams();
    MenuView::Seams viewSeams();
};

// Texts of the visible labels and buttons below `root`, top to bottom, with
// the wrapping hints (zero-width spaces) removed.
QStringList visibleTexts(const QWidget* root);
// The visible button below `root` whose text is `text`; nullptr when none.
QWidget* findButton(const QWidget* root, const QString& text);
// Saves root->grab() as <CORVANE_SCREENSHOTS>/<name>.png; returns the path.
QString saveScreenshot(QWidget* root, const QString& name);
// The run of Qt events and finished background work, so a model is idle.
void settle(int milliseconds = 50);

}  // namespace corvane::testing
