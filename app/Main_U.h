// The main window: the frame, the header, the pages and the log, geometry and the settings file, and the close.
// The pages do their own work; runs and the engine belong to the run controller, whose signals the window shows
// in its status bar.
#pragma once

#include "AppPaths.h"
#include "LogBuffer.h"
#include "ReaderWatch.h"
#include "WindowSettings.h"

#include <QMainWindow>

#include <string>

class QCheckBox;
class QFrame;
class QLabel;
class QPushButton;
class QSplitter;
class QTabWidget;

namespace quillon {
struct TRunOutcome;
}

namespace quillon::ui {

class TLogPanel;
class TReaderPage;
class TRunController;
class TScriptsPage;
class TStatusBar;

/// What the window is started with.
struct TStartOptions
{
    TAppPaths Paths;
    std::string ComputerName; ///< prefix of the geometry keys; empty means this machine's name
    QString VersionText;      ///< a blank and the version, shown in status panel 4
};

class TMainForm final : public QMainWindow
{
    Q_OBJECT
public:
    explicit TMainForm(TStartOptions options, QWidget* parent = nullptr);
    ~TMainForm() override;

    /// Imports a script file into the collection under `path` (character for character). False after the
    /// error box when it cannot be read; the collection is then unchanged.
    bool ImportScriptFile(const std::string& path);

protected:
    void closeEvent(QCloseEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void BuildWindow();
    QWidget* BuildHeader();
    QWidget* BuildSettingsPage();
    QWidget* BuildOptionsPage();
    void BuildStatusBar(QWidget* parent);

    void FormCreate();
    void ReadSettings();
    TWindowSettingsValues CurrentSettings() const;
    bool SaveOnClose();
    void LayoutHeader();
    void LayoutSettingsPage();

    void UpdateReaderPanel(const QString& name);
    void dxStatusBar1Panels1DblClick();
    void RunAnnounced();
    void ShowProgress(int line, int total);
    void RunFinished(const TRunOutcome& outcome, const QString& failure);
    void ShowSession();
    /// The chosen reader's state in the status bar, its card's ATR as the tip.
    void ShowCardState(quillon::ui::TCardState state, const QString& atr);

    TStartOptions options_;
    std::string computerName_;
    TWindowSettingsValues loaded_;
    TLogBuffer log_;
    TRunController* controller_ = nullptr;
    bool showsRunReason_ = false; // status panel 3 holds why the last run failed, not a reader service's reason
    TScriptsPage* scripts_ = nullptr;
    TReaderPage* reader_ = nullptr;
    TLogPanel* logPanel_ = nullptr;

    // Components, with the names the tests find them by.
    QFrame* Panel1 = nullptr;
    QLabel* Image1 = nullptr;
    QPushButton* cxButton_Close = nullptr;
    QLabel* Label4 = nullptr;
    QLabel* Label6 = nullptr;
    QTabWidget* cxPageControl1 = nullptr;
    QWidget* cxTabSheetSettings = nullptr;
    QTabWidget* cxPageControl2 = nullptr;
    QSplitter* cxSplitter2 = nullptr;
    TStatusBar* dxStatusBar1 = nullptr;
    QCheckBox* cxCheckBox_ExitByEscape = nullptr;
    QCheckBox* cxCheckBox_Explain = nullptr;
};

} // namespace quillon::ui
