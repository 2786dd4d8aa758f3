// The main window: the script collection and editor, the reader settings that build the engine, the log view,
// and the runs. Everything runs on the window's thread; the engine lets the window breathe through the log
// sink's PumpEvents after every log line.
#pragma once

#include "AppPaths.h"
#include "LogView.h"
#include "ScriptCollection.h"
#include "ScriptFileText.h"
#include "Widgets.h"
#include "WindowSettings.h"
#include "libApduEngine.h"

#include <QElapsedTimer>
#include <QMainWindow>

#include <functional>
#include <memory>
#include <optional>
#include <string>

class QAction;
class QCheckBox;
class QComboBox;
class QFrame;
class QLabel;
class QLineEdit;
class QPushButton;
class QRadioButton;
class QSplitter;
class QTableView;
class QTabWidget;
class QTimer;
class QToolBar;

namespace quillon {
class TRemoteReaders;
}

namespace quillon::ui {

class TRecordModel;
class TScriptEditor;

/// The open dialog's filter, as the window has always offered it.
inline constexpr const char* ScriptFileFilter =
    "APDU scripts (*.cmd;*.pcom)|*.cmd;*.pcom|Text files (*.txt)|*.txt|All files (*.*)|*.*";
/// The same filter in the form the platform's file dialog takes.
QString DialogFilter(const QString& filter);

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
    /// Builds the card path of a new engine; tests put an in-memory card or a counting wrapper here.
    using TPcscFactory =
        std::function<std::unique_ptr<TPcscApi>(bool remote, const std::string& host, const std::string& port)>;
    static TPcscFactory& PcscFactory();

    explicit TMainForm(TStartOptions options, QWidget* parent = nullptr);
    ~TMainForm() override;

    /// Imports a script file into the collection under `path` (character for character). False after the
    /// error box when it cannot be read; the collection is then unchanged.
    bool ImportScriptFile(const std::string& path);

    // --- Operations the window's controls call, public for tests ---------------------------------
    void CreateEngine(int index);
    void UpdateReaderPanel();
    void RunScript(int n);
    void ShowScriptFile();
    void ShowRecordScript();
    /// Saves the collection and the settings; false (and nothing else written) when the collection cannot be saved.
    bool SaveOnClose();

    TApduEngine* Engine() const { return engine_.get(); }
    TScriptCollection& Collection() { return collection_; }
    TRecordModel* Model() const { return model_; }
    bool Running() const { return running_; }
    const TStartOptions& Options() const { return options_; }
    /// Called before every line of a run (tests use it to act in the middle of one).
    std::function<void(int line, int total)> OnRunLine;

protected:
    void closeEvent(QCloseEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void BuildWindow();
    QWidget* BuildHeader();
    QWidget* BuildScriptsPage();
    QWidget* BuildSettingsPage();
    QWidget* BuildReaderPage();
    QWidget* BuildOptionsPage();
    QWidget* BuildLogArea();
    void BuildActions();

    void FormCreate();
    void LoadCollection();
    void ReadSettings();
    TWindowSettingsValues CurrentSettings() const;
    void LayoutHeader();
    void LayoutSettingsPage();

    void DestroyEngine();
    std::string SelectedReaderName() const;

    // Handlers, named after their controls and events.
    void cxRadioButton2Click();
    void cxRadioButton3Click();
    void cxRadioButton1Click();
    void cxButton_ApplyClick();
    void dxStatusBar1Panels1DblClick();
    void cxButtonEdit2PropertiesButtonClick();
    void dxDBGrid1ChangeNode();
    void acAddExecute();
    void acEditExecute();
    void acSaveExecute();
    void acDeleteExecute();
    void acStopExecute();
    void UpdateActions();
    void SetEditMode(bool on);
    void ShowFindBar();
    void FindInLog(bool backward);
    void SaveLogAs();
    bool QuickRunKey(QObject* target, QKeyEvent* event);
    void ShowProgress(bool now = false);
    bool SingleMode() const;
    bool GridEditing() const;
    bool ReadScriptFileBytes(const QString& path, QByteArray& bytes);

    TStartOptions options_;
    std::string computerName_;
    TScriptCollection collection_;
    std::unique_ptr<TApduEngine> engine_;
    TRemoteReaders* remote_ = nullptr;
    std::unique_ptr<TComboReaderBox> readerBox_;
    TWindowSettingsValues loaded_;
    TScriptFileFormat fileFormat_;
    bool recordLatin1_ = false;
    bool running_ = false;
    bool closeAfterRun_ = false;
    bool quickRunQueued_ = false;
    int pendingQuickRun_ = 0;
    bool collectionSaveRefused_ = false;
    int progressLine_ = 0;
    int progressTotal_ = 0;
    bool progressDirty_ = false;
    QElapsedTimer progressShown_;

    // Components, with the names the tests find them by.
    QFrame* Panel1 = nullptr;
    QLabel* Image1 = nullptr;
    QRadioButton* cxRadioButton2 = nullptr;
    QRadioButton* cxRadioButton3 = nullptr;
    TButtonEdit* cxButtonEdit2 = nullptr;
    TButtonEdit* cxButtonEdit3 = nullptr;
    QPushButton* cxButton_Close = nullptr;
    QLabel* Label4 = nullptr;
    QLabel* Label6 = nullptr;
    QTabWidget* cxPageControl1 = nullptr;
    QWidget* cxTabSheetScripts = nullptr;
    QWidget* cxTabSheetSettings = nullptr;
    QTabWidget* cxPageControl2 = nullptr;
    QWidget* Panel2 = nullptr;
    QToolBar* ToolBar1 = nullptr;
    QTableView* dxDBGrid1 = nullptr;
    QSplitter* cxSplitter1 = nullptr;
    QSplitter* cxSplitter2 = nullptr;
    TScriptEditor* SynEdit_Script = nullptr;
    TLogView* RichView_Log = nullptr;
    QWidget* FindBar = nullptr;
    QLineEdit* FindEdit = nullptr;
    QLabel* FindStatus = nullptr;
    TStatusBar* dxStatusBar1 = nullptr;
    QRadioButton* cxRadioButton1 = nullptr;
    QRadioButton* cxRadioButton_RemoteReader = nullptr;
    QLineEdit* cxTextEdit_ReaderIP = nullptr;
    QLineEdit* cxTextEdit_ReaderPort = nullptr;
    QPushButton* cxButton_Apply = nullptr;
    QLabel* Label_Failed = nullptr;
    QComboBox* cxComboBox_Reader = nullptr;
    QCheckBox* cxCheckBox_ExitByEscape = nullptr;
    QAction* acAdd = nullptr;
    QAction* acEdit = nullptr;
    QAction* acSave = nullptr;
    QAction* acRun = nullptr;
    QAction* acDelete = nullptr;
    QAction* acStop = nullptr;
    QAction* acFind = nullptr;
    QAction* acSaveLog = nullptr;
    QTimer* keepAliveTimer_ = nullptr;
    TRecordModel* model_ = nullptr;
};

} // namespace quillon::ui
