// The scripts page: list, editor, modes and the runs it asks for.
#include "ScriptsPage.h"

#include "CollectionNotices.h"
#include "Dialogs.h"
#include "QuickRunKeys.h"
#include "RecordModel.h"
#include "RunController.h"
#include "SafeFile.h"
#include "ScriptEditor.h"
#include "ScriptText.h"
#include "SessionActions.h"
#include "Theme.h"
#include "Widgets.h"

#include <QAction>
#include <QApplication>
#include <QComboBox>
#include <QDir>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QKeyEvent>
#include <QLineEdit>
#include <QRadioButton>
#include <QSplitter>
#include <QStyle>
#include <QTableView>
#include <QToolBar>
#include <QVBoxLayout>

#include <cstdlib>

namespace quillon::ui {
namespace {

// Counted busy cursor: the platform keeps a stack, so nested requests need as many releases; the destructor
// releases on every way out.
class TBusyCursor
{
public:
    TBusyCursor() { QApplication::setOverrideCursor(Qt::WaitCursor); }
    ~TBusyCursor() { QApplication::restoreOverrideCursor(); }
    // Copying is forbidden so that one pushed cursor can never be released twice.
    TBusyCursor(const TBusyCursor&) = delete;
    TBusyCursor& operator=(const TBusyCursor&) = delete;
};

// Decodes the 8-bit text with the platform's local 8-bit codec, for paths and error texts shown in
// widgets; as only c_str() is passed, the text ends at its first NUL byte.
QString Latin1(const std::string& text)
{
    return QString::fromLocal8Bit(text.c_str());
}

// Walks from the object up through its parent widgets, so a child of a line edit or of an editable
// combo box counts as a text box too; an object that is not a widget ends the loop at once and
// gives false.
bool IsTextBox(QObject* object)
{
    for (auto* w = qobject_cast<QWidget*>(object); w != nullptr; w = w->parentWidget()) {
        if (qobject_cast<QLineEdit*>(w) != nullptr)
            return true;
        if (auto* combo = qobject_cast<QComboBox*>(w); combo != nullptr && combo->isEditable())
            return true;
    }
    return false;
}

std::string CollectionPassPhrase()
{
    // The pass phrase is a setting shared with the command-line runner.
    const char* phrase = std::getenv("QUILLON_COLLECTION_PASSPHRASE");
    // An unset variable gives an empty string rather than a null pointer.
    return std::string(phrase != nullptr ? phrase : "");
}

} // namespace

TScriptsPage::TScriptsPage(TRunController& controller, const std::string& collectionFile, QWidget* header,
                           QWidget* parent)
    : QWidget(parent), controller_(controller), collection_(collectionFile, CollectionPassPhrase())
{
    setObjectName("cxTabSheet1");
    cxRadioButton2 = new QRadioButton("Single APDU script", header);
    cxRadioButton2->setObjectName("cxRadioButton2");
    cxRadioButton3 = new QRadioButton("Collection of APDU scripts", header);
    cxRadioButton3->setObjectName("cxRadioButton3");
    // Checked before the toggled signals are connected, so no mode handler runs during
    // construction, while dxDBGrid1 and model_ do not exist yet.
    cxRadioButton3->setChecked(true);
    cxButtonEdit2 = new TButtonEdit(header);
    cxButtonEdit2->setObjectName("cxButtonEdit2");
    // The file box starts disabled because the collection mode is the starting mode.
    cxButtonEdit2->setEnabled(false);
    cxButtonEdit3 = new TButtonEdit(header);
    cxButtonEdit3->setObjectName("cxButtonEdit3");
    cxButtonEdit3->setPlaceholderText("the collection");
    cxButtonEdit3->setToolTip(Latin1(collectionFile));
    // In the exclusive pair, toggled fires for the button switching off as well as the one
    // switching on; only the one turning on runs its handler.
    connect(cxRadioButton2, &QRadioButton::toggled, this, [this](bool on) {
        if (on)
            cxRadioButton2Click();
    });
    connect(cxRadioButton3, &QRadioButton::toggled, this, [this](bool on) {
        if (on)
            cxRadioButton3Click();
    });
    connect(cxButtonEdit2, &TButtonEdit::ButtonClicked, this, &TScriptsPage::cxButtonEdit2PropertiesButtonClick);

    // BuildList must come first: BuildActions fills ToolBar1 and hands SynEdit_Script to the
    // session actions, and both are created in BuildList.
    BuildList();
    BuildActions();
    connect(&controller_, &TRunController::StateChanged, this, &TScriptsPage::RunStateChanged);
    // The quick-run key handler gets three callbacks: which targets keep their own keys, whether a
    // run may start, and how record n is run.
    new TQuickRunKeys(
        this, [this](QObject* target) { return KeepsKeys(target); }, [this] { return controller_.Idle(); },
        [this](int n) { RunScript(n); });
}

TScriptsPage::~TScriptsPage() = default;

// --- The collection -----------------------------------------------------------------------------

void TScriptsPage::LoadCollection()
{
    LoadCollectionOrMoveAside(collection_, this, collectionSaveRefused_);
    // The model is reloaded only after the table has been replaced. The editor is then cleared and
    // shows the current record's script, or stays empty when there is none.
    model_->Reload();
    SynEdit_Script->clear();
    if (const TScriptRecord* record = collection_.Table().Current())
        SynEdit_Script->SetScriptText(ScriptForEditor(record->script));
}

bool TScriptsPage::SaveCollection()
{
    // Post first, so a comment still held in the table's edit state is in the record before the
    // file is written.
    model_->Post();
    return SaveCollectionOrSay(collection_, this, collectionSaveRefused_);
}

bool TScriptsPage::ImportScriptFile(const std::string& path)
{
    const TImportResult result = collection_.ImportScriptFile(path);
    if (!result.ok) {
        ShowError(this, Latin1(result.error), "Error");
        return false;
    }
    // Reached only on success; on failure the collection is unchanged, so the model needs no
    // reload.
    model_->Reload();
    return true;
}

void TScriptsPage::Load(const TWindowSettingsValues& values)
{
    // The editor side gets the rest of the stored width, at least 1: with Width 800 and PanelLeft
    // 250 the sizes are {250, 550}; with PanelLeft 900 they are {900, 1}.
    cxSplitter1->setSizes({values.PanelLeft, std::max(1, values.Width - values.PanelLeft)});
    // Checking a button runs its mode handler through toggled. When both flags are set, the
    // collection mode is applied last and stays; when neither is set, the current mode stays.
    if (values.SriptFile)
        cxRadioButton2->setChecked(true);
    if (values.SriptSet)
        cxRadioButton3->setChecked(true);
    // The name is set after the mode handler has run, so that handler showed the box's earlier
    // text; the stored file is shown by a later ShowCurrent.
    cxButtonEdit2->setText(Latin1(values.SriptFileName));
}

void TScriptsPage::Store(TWindowSettingsValues& values, bool laidOut) const
{
    // A list that was never laid out keeps the width read at start.
    if (laidOut)
        values.PanelLeft = Panel2->width();
    // Panel2 is the list side of the splitter; its width is what Load gives back as PanelLeft.
    values.SriptFile = cxRadioButton2->isChecked();
    values.SriptSet = cxRadioButton3->isChecked();
    // Converted back with the same local 8-bit codec that Load decodes it with.
    values.SriptFileName = cxButtonEdit2->text().toLocal8Bit().toStdString();
}

void TScriptsPage::ShowCurrent()
{
    if (SingleMode())
        ShowScriptFile();
    else
        ShowRecordScript();
    UpdateActions();
}

QList<QAction*> TScriptsPage::Actions() const
{
    // The page's six actions, followed by the session's actions.
    return QList<QAction*>{acAdd, acEdit, acSave, acRun, acStop, acDelete} + session_->Actions();
}

// --- Modes, list and editor ---------------------------------------------------------------------

bool TScriptsPage::SingleMode() const
{
    // The two mode buttons are exclusive, so the file mode is exactly the second button being
    // checked.
    return cxRadioButton2->isChecked();
}

bool TScriptsPage::GridEditing() const
{
    const QWidget* focus = QApplication::focusWidget();
    // True only when the focus is inside the list but is not the list itself, which is the case
    // while a cell editor is open.
    return focus != nullptr && focus != dxDBGrid1 && dxDBGrid1->isAncestorOf(focus);
}

void TScriptsPage::cxRadioButton2Click()
{
    // Switching mode ends any open card session before anything else changes.
    controller_.EndSession();
    cxButtonEdit2->setEnabled(controller_.Idle());
    cxButtonEdit3->setEnabled(false);
    QPalette palette = dxDBGrid1->palette();
    palette.setColor(QPalette::Text, theme::Colour(theme::TColour::Muted, palette));
    // Muted text on the window colour makes the disabled list look inactive; cxRadioButton3Click
    // restores the default palette.
    palette.setColor(QPalette::Base, palette.color(QPalette::Window));
    dxDBGrid1->setPalette(palette);
    dxDBGrid1->clearSelection();
    dxDBGrid1->setEnabled(false);
    // Leaves comment editing, committing any open cell editor, so no list edit survives into file
    // mode.
    SetEditMode(false);
    UpdateActions();
    ShowScriptFile();
}

void TScriptsPage::cxRadioButton3Click()
{
    controller_.EndSession();
    cxButtonEdit2->setEnabled(false);
    cxButtonEdit3->setEnabled(true);
    dxDBGrid1->setPalette(QPalette());
    dxDBGrid1->setEnabled(true);
    UpdateActions();
    ShowRecordScript();
}

bool TScriptsPage::ReadScriptFileBytes(const QString& path, QByteArray& bytes)
{
    std::string contents;
    std::string error;
    // The path goes to the file layer in the local 8-bit encoding. On failure the error box is
    // shown and `bytes` is left untouched.
    if (!ReadWholeFile(path.toLocal8Bit().toStdString(), contents, error)) {
        ShowError(this, Latin1(error), "Error");
        return false;
    }
    // Copied with its explicit size, so NUL bytes in the file are kept.
    bytes = QByteArray(contents.data(), static_cast<qsizetype>(contents.size()));
    return true;
}

void TScriptsPage::ShowScriptFile()
{
    const QString path = cxButtonEdit2->text();
    // An empty path, a missing file or a folder is skipped silently, and the editor keeps what it
    // showed.
    if (path.isEmpty() || !QFileInfo(path).isFile())
        return;
    QByteArray bytes;
    if (!ReadScriptFileBytes(path, bytes))
        return;
    // Decoding also fills fileFormat_, which saving and selection runs reuse to write the same
    // encoding and line break back.
    SynEdit_Script->SetScriptText(DecodeScriptFile(bytes, fileFormat_));
    // Breakpoints are kept per key: "file:" plus the absolute path for files, "record:" plus RecId
    // for records, so a file and a record never share marks.
    session_->ShowScript("file:" + QFileInfo(path).absoluteFilePath());
    // Only a shown file sets currentFolder_; later collection runs resolve relative names in that
    // folder too.
    currentFolder_ = QFileInfo(path).absolutePath().toLocal8Bit().toStdString();
    UpdateActions();
}

void TScriptsPage::ShowRecordScript()
{
    SynEdit_Script->clear();
    const TScriptRecord* record = collection_.Table().Edited();
    // With no record the editor shows an empty script, recordLatin1_ becomes false and the session
    // key is empty.
    const std::string script = record != nullptr ? record->script : std::string();
    // Taken from the stored bytes, so a record that is not valid UTF-8 is saved back as Latin-1
    // when its text still fits.
    recordLatin1_ = IsLatin1Text(script);
    SynEdit_Script->SetScriptText(ScriptForEditor(script));
    session_->ShowScript(record != nullptr ? QStringLiteral("record:%1").arg(record->RecId) : QString());
    UpdateActions();
}

void TScriptsPage::cxButtonEdit2PropertiesButtonClick()
{
    // A run reads the file, so the file can be changed only while idle.
    if (!controller_.Idle())
        return;
    const QString path = AskOpenFileName(this, "Open", DialogFilter(QString::fromLatin1(ScriptFileFilter)));
    if (path.isEmpty())
        return;
    // The absolute path is stored, so BaseRequest and the session key do not depend on the working
    // folder.
    cxButtonEdit2->setText(QFileInfo(path).absoluteFilePath());
    ShowScriptFile();
}

void TScriptsPage::dxDBGrid1ChangeNode()
{
    // Called when the model's current record changes. Comment editing ends before another record
    // is shown.
    SetEditMode(false);
    const int row = model_->CurrentRow();
    // The view is moved only when it differs from the model's row: setting the index makes the
    // view report the change back, and this test stops that loop. A row of -1 leaves the view
    // alone.
    if (row >= 0 && dxDBGrid1->currentIndex().row() != row)
        dxDBGrid1->setCurrentIndex(model_->index(row, TRecordModel::ColumnCmt));
    if (!SingleMode())
        ShowRecordScript();
    UpdateActions();
}

void TScriptsPage::SetEditMode(bool on)
{
    // Moving the list's current cell off the comment commits what an open cell editor holds, while the model
    // still takes comments.
    if (!on && model_->EditMode()) {
        const QModelIndex current = dxDBGrid1->currentIndex();
        if (current.isValid())
            dxDBGrid1->setCurrentIndex(model_->index(current.row(), TRecordModel::ColumnRecId));
    }
    model_->SetEditMode(on);
    UpdateActions();
    // In edit mode single cells are selected so the comment cell can be edited; otherwise whole
    // rows are selected.
    dxDBGrid1->setSelectionBehavior(on ? QAbstractItemView::SelectItems : QAbstractItemView::SelectRows);
    dxDBGrid1->setEditTriggers(on ? QAbstractItemView::AnyKeyPressed | QAbstractItemView::EditKeyPressed |
                                        QAbstractItemView::SelectedClicked
                                  : QAbstractItemView::NoEditTriggers);
    if (on) {
        // max(0, ...) falls back to the first row when there is no current row (-1).
        const QModelIndex at = model_->index(std::max(0, model_->CurrentRow()), TRecordModel::ColumnCmt);
        dxDBGrid1->setCurrentIndex(at);
        dxDBGrid1->setFocus();
    }
}

void TScriptsPage::UpdateActions()
{
    // The model and editor signals connected in BuildList, and the handlers they reach, can call
    // this before BuildActions has created the actions and session_.
    if (acAdd == nullptr || session_ == nullptr)
        return;
    // While a run is in progress nothing it reads may change: the collection, the file and the mode stay.
    const bool idle = controller_.Idle();
    const bool collection = !SingleMode();
    acAdd->setEnabled(idle && collection);
    acEdit->setEnabled(idle && collection);
    // A comment being typed in the list counts as a change, as the table has it in edit state.
    acSave->setEnabled(idle && (collection_.Table().Modified() || SynEdit_Script->Modified() || model_->EditMode()));
    acDelete->setEnabled(idle && collection && !collection_.Table().Empty());
    const bool paused = controller_.State() == TRunState::Paused;
    // Run stays enabled while paused because RunScript then continues the paused run.
    acRun->setEnabled(idle || paused);
    acStop->setEnabled(controller_.State() == TRunState::Running || paused);
    session_->UpdateActions();
    cxRadioButton2->setEnabled(idle);
    cxRadioButton3->setEnabled(idle);
    // The file box is usable only in file mode and only while idle.
    cxButtonEdit2->setEnabled(idle && !collection);
}

void TScriptsPage::RunStateChanged(TRunState state)
{
    // A run that starts closes comment editing, so the list cannot change under it.
    if (state != TRunState::Idle && model_->EditMode())
        SetEditMode(false);
    UpdateActions();
}

void TScriptsPage::acAddExecute()
{
    // The handlers check their conditions again because they are also called directly, for example
    // from GridKey.
    if (SingleMode() || !controller_.Idle())
        return;
    model_->AppendRecord();
}

void TScriptsPage::acEditExecute()
{
    if (SingleMode() || collection_.Table().Empty() || !controller_.Idle())
        return;
    SetEditMode(true);
}

void TScriptsPage::acSaveExecute()
{
    if (!controller_.Idle())
        return;
    if (SingleMode()) {
        SynEdit_Script->SetModified(false);
        const QString path = cxButtonEdit2->text();
        std::string error;
        // Encoded in the format the file was read in; characters Latin-1 cannot hold make a
        // Latin-1 file UTF-8.
        const QByteArray bytes = EncodeScriptFile(SynEdit_Script->toPlainText(), fileFormat_);
        if (path.isEmpty()) {
            ShowError(this, "Cannot create a file without a name: choose the script file first.", "Error");
        } else if (!ReplaceFileContents(path.toLocal8Bit().toStdString(),
                                        std::string_view(bytes.constData(), static_cast<size_t>(bytes.size())),
                                        error)) {
            // Written through a temporary file, so the old file is still whole.
            ShowError(this, Latin1(error) + "\n\nThe file on disk was left as it was.", "Error");
        }
        UpdateActions();
        return;
    }
    // Closing edit mode commits the open cell editor into the table; Post then stores it before
    // the script is written.
    SetEditMode(false);
    model_->Post();
    if (SynEdit_Script->Modified()) {
        const int caret = SynEdit_Script->textCursor().position();
        // Each editor line is followed by CR LF, and Latin-1 is used only when the record was
        // Latin-1 and the text fits.
        std::string script = ScriptFromEditor(SynEdit_Script->toPlainText(), recordLatin1_);
        if (collection_.Table().Empty()) {
            // Saving into an empty collection makes its first record rather than dropping the text.
            model_->AppendRecord();
        }
        model_->SetCurrentScript(std::move(script));
        SynEdit_Script->SetModified(false);
        QTextCursor cursor = SynEdit_Script->textCursor();
        // characterCount() includes the final paragraph separator, so the last valid position is
        // one less: for "AB", 3 - 1 = 2 is the highest caret position kept.
        cursor.setPosition(std::min(caret, SynEdit_Script->document()->characterCount() - 1));
        SynEdit_Script->setTextCursor(cursor);
    }
    UpdateActions();
}

void TScriptsPage::acDeleteExecute()
{
    const TScriptRecord* record = collection_.Table().Edited();
    if (record == nullptr || SingleMode() || !controller_.Idle())
        return;
    const QString text =
        QStringLiteral("Are you sure you want to delete script \"%1\" ?").arg(DecodeRecordText(record->cmt));
    if (!AskYesNo(this, text, "Delete?"))
        return;
    model_->DeleteCurrent();
    UpdateActions();
}

// --- Keys ---------------------------------------------------------------------------------------

bool TScriptsPage::eventFilter(QObject* watched, QEvent* event)
{
    // Installed on the list in BuildList. Keys that GridKey handles are consumed and never reach
    // the view; all others take the default path.
    if (watched == dxDBGrid1 && event->type() == QEvent::KeyPress && GridKey(static_cast<QKeyEvent*>(event)))
        return true;
    return QWidget::eventFilter(watched, event);
}

bool TScriptsPage::KeepsKeys(QObject* target) const
{
    // "Exit by ESC" is always ticked: the editor and the list in edit mode keep their keys; so does every text
    // box, where a port such as 2007 must not start runs 2 and 7.
    return model_->EditMode() || IsTextBox(target) || target == SynEdit_Script ||
           SynEdit_Script->isAncestorOf(qobject_cast<QWidget*>(target));
}

bool TScriptsPage::GridKey(QKeyEvent* key)
{
    // During a run the list's keys behave as the view defines them.
    if (!controller_.Idle())
        return false;
    // The list's own keys: Insert adds a record, Ctrl+Delete deletes one after a question, and in edit mode
    // Enter opens the cell editor.
    if (key->key() == Qt::Key_Insert && acAdd->isEnabled()) {
        acAddExecute();
        return true;
    }
    if (key->key() == Qt::Key_Delete && (key->modifiers() & Qt::ControlModifier) && acDelete->isEnabled()) {
        // The key is consumed whether or not the deletion is confirmed, so the view never sees
        // Ctrl+Delete.
        if (AskYesNo(this, "Delete record?", "Confirm"))
            model_->DeleteCurrent();
        return true;
    }
    // Not while a cell editor is open, so Enter there goes to that editor and commits it.
    if ((key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter) && model_->EditMode() && !GridEditing()) {
        const QModelIndex at = model_->index(std::max(0, model_->CurrentRow()), TRecordModel::ColumnCmt);
        dxDBGrid1->setCurrentIndex(at);
        dxDBGrid1->edit(at);
        return true;
    }
    return false;
}

// --- Runs ---------------------------------------------------------------------------------------

void TScriptsPage::RunScript(int n, bool stepFirst)
{
    // While a run is paused, any run request continues it, whatever n is.
    if (session_->ContinuePaused())
        return;
    // The engine is not re-entered: a start while a run is in progress is ignored.
    if (!controller_.Idle() || controller_.Engine() == nullptr)
        return;
    // The wait cursor lasts until this function returns, on every path.
    TBusyCursor busy;
    controller_.Announce();
    // A positive n must find a record with that id, which Current() then gives below; an id that
    // is not found runs nothing.
    if (n > 0 && !model_->LocateId(n))
        return;

    TRunRequest request = BaseRequest();
    if (SingleMode()) {
        QByteArray bytes;
        const QString path = cxButtonEdit2->text();
        // The file is read again from disk, so in file mode a run uses the saved file, not unsaved
        // edits.
        if (!ReadScriptFileBytes(path, bytes))
            return;
        // The byte-order mark is dropped and UTF-16 becomes UTF-8 before the text is split into
        // lines.
        request.Lines = SplitScriptLines(ScriptBytesForRun(bytes));
    } else {
        // With no current record, the request keeps no lines.
        if (const TScriptRecord* record = collection_.Table().Current()) {
            // The stored script runs, not what the editor holds unsaved.
            request.Lines = SplitScriptLines(record->script);
        }
    }
    // The session actions decide between a plain full run and a stepped one.
    session_->Run(request, stepFirst);
}

TRunRequest TScriptsPage::BaseRequest() const
{
    TRunRequest request;
    std::error_code ec;
    // The error_code overload of current_path gives an empty path on failure instead of throwing.
    request.BaseFolder = currentFolder_.empty() ? std::filesystem::current_path(ec) : currentFolder_;
    // A single script's own folder, fixed for the whole run.
    if (SingleMode())
        request.BaseFolder = QFileInfo(cxButtonEdit2->text()).absolutePath().toLocal8Bit().toStdString();
    // A reader name is added only when a source has been set.
    if (readerSource_)
        request.ReaderName = readerSource_();
    return request;
}

} // namespace quillon::ui
