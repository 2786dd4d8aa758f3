// The "Scripts" page: the collection's list and the editor, the two script modes with their file boxes (shown in
// the window's header), Add, Edit, Save, Run, Stop and Delete, and the quick-run keys. Runs go to the run
// controller; the page only asks.
#pragma once

#include "RunController.h"
#include "ScriptCollection.h"
#include "ScriptFileText.h"
#include "WindowSettings.h"

#include <QWidget>

#include <filesystem>
#include <functional>
#include <string>

class QAction;
class QKeyEvent;
class QRadioButton;
class QSplitter;
class QTableView;
class QToolBar;

namespace quillon::ui {

class TButtonEdit;
class TRecordModel;
class TRunController;
class TScriptEditor;
class TSessionActions;
enum class TRunState;

/// The open dialog's filter, as the window has always offered it.
inline constexpr const char* ScriptFileFilter =
    "APDU scripts (*.cmd;*.pcom)|*.cmd;*.pcom|Text files (*.txt)|*.txt|All files (*.*)|*.*";

class TScriptsPage final : public QWidget
{
    Q_OBJECT
public:
    /// The mode buttons and file boxes are made children of `header`, which lays them out.
    TScriptsPage(TRunController& controller, const std::string& collectionFile, QWidget* header,
                 QWidget* parent = nullptr);
    ~TScriptsPage() override;

    /// Where a run takes its reader name from (the reader page's choice).
    void SetReaderSource(std::function<std::string()> source) { readerSource_ = std::move(source); }

    /// Loads the collection file; one that cannot be read is moved aside, with a message.
    void LoadCollection();
    /// Saves the collection; false after the error box, when the window must stay open.
    bool SaveCollection();
    /// Imports a script file into the collection under `path` (character for character). False after the
    /// error box when it cannot be read; the collection is then unchanged.
    bool ImportScriptFile(const std::string& path);

    /// Puts the stored mode and file into the controls (running their handlers) and the list's width.
    void Load(const TWindowSettingsValues& values);
    void Store(TWindowSettingsValues& values, bool laidOut) const;
    /// Shows the script of the current mode.
    void ShowCurrent();

    QRadioButton* SingleButton() const { return cxRadioButton2; }
    QRadioButton* CollectionButton() const { return cxRadioButton3; }
    TButtonEdit* FileBox() const { return cxButtonEdit2; }
    TButtonEdit* CollectionBox() const { return cxButtonEdit3; }
    /// The page's actions, for the window to take their keys whichever page is in front.
    QList<QAction*> Actions() const;

signals:
    /// The editor took or lost the focus.
    void EditorFocusChanged(bool focused);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void BuildList();
    void BuildActions();
    bool SingleMode() const;
    bool GridEditing() const;
    bool KeepsKeys(QObject* target) const;
    bool GridKey(QKeyEvent* event);
    bool ReadScriptFileBytes(const QString& path, QByteArray& bytes);
    void RunStateChanged(TRunState state);

    // Handlers, named after their controls and events.
    void cxRadioButton2Click();
    void cxRadioButton3Click();
    void cxButtonEdit2PropertiesButtonClick();
    void dxDBGrid1ChangeNode();
    void ShowScriptFile();
    void ShowRecordScript();
    void acAddExecute();
    void acEditExecute();
    void acSaveExecute();
    void acDeleteExecute();
    /// Runs record n (0: the current one) or the single file; `stepFirst` pauses it after its first line.
    void RunScript(int n, bool stepFirst = false);
    TRunRequest BaseRequest() const;
    void UpdateActions();
    void SetEditMode(bool on);

    TRunController& controller_;
    TScriptCollection collection_;
    std::function<std::string()> readerSource_;
    TScriptFileFormat fileFormat_;
    bool recordLatin1_ = false;
    bool collectionSaveRefused_ = false;
    // The folder of the single script last shown: collection runs resolve .call names there too, as they
    // always have, but it is handed to each run instead of being the process's working folder.
    std::filesystem::path currentFolder_;

    QRadioButton* cxRadioButton2 = nullptr;
    QRadioButton* cxRadioButton3 = nullptr;
    TButtonEdit* cxButtonEdit2 = nullptr;
    TButtonEdit* cxButtonEdit3 = nullptr;
    QSplitter* cxSplitter1 = nullptr;
    QWidget* Panel2 = nullptr;
    QToolBar* ToolBar1 = nullptr;
    QToolBar* ToolBar2 = nullptr; ///< the editor's: selection runs, the session, breakpoints
    QTableView* dxDBGrid1 = nullptr;
    TScriptEditor* SynEdit_Script = nullptr;
    TRecordModel* model_ = nullptr;
    QAction* acAdd = nullptr;
    QAction* acEdit = nullptr;
    QAction* acSave = nullptr;
    QAction* acRun = nullptr;
    QAction* acStop = nullptr;
    QAction* acDelete = nullptr;
    TSessionActions* session_ = nullptr;
};

} // namespace quillon::ui
