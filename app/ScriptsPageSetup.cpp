// The scripts page's controls: the list with its toolbar and the editor, and the page's actions.
#include "ScriptsPage.h"

#include "RecordModel.h"
#include "RunController.h"
#include "ScriptEditor.h"
#include "ScriptFileText.h"
#include "SessionActions.h"

#include <QAction>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QSplitter>
#include <QStyle>
#include <QTableView>
#include <QToolBar>
#include <QVBoxLayout>

namespace quillon::ui {

void TScriptsPage::BuildList()
{
    // The page holds one splitter: on the left Panel2 with ToolBar1 and the list, on the right the
    // editor panel with ToolBar2 and the editor.
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(2, 2, 2, 2);
    cxSplitter1 = new QSplitter(Qt::Horizontal, this);
    cxSplitter1->setObjectName("cxSplitter1");
    // Neither pane can be dragged down to nothing.
    cxSplitter1->setChildrenCollapsible(false);

    Panel2 = new QWidget(cxSplitter1);
    Panel2->setObjectName("Panel2");
    auto* panelLayout = new QVBoxLayout(Panel2);
    panelLayout->setContentsMargins(0, 0, 0, 0);
    panelLayout->setSpacing(1);
    ToolBar1 = new QToolBar(Panel2);
    ToolBar1->setObjectName("ToolBar1");
    ToolBar1->setIconSize(QSize(16, 16));
    panelLayout->addWidget(ToolBar1);

    dxDBGrid1 = new QTableView(Panel2);
    dxDBGrid1->setObjectName("dxDBGrid1");
    // The model wraps collection_'s table directly; collection_ is built in the constructor's
    // initializer list, before this runs.
    model_ = new TRecordModel(collection_.Table(), this);
    model_->setObjectName("RecordModel");
    dxDBGrid1->setModel(model_);
    dxDBGrid1->setSelectionBehavior(QAbstractItemView::SelectRows);
    dxDBGrid1->setSelectionMode(QAbstractItemView::SingleSelection);
    dxDBGrid1->setEditTriggers(QAbstractItemView::NoEditTriggers);
    dxDBGrid1->verticalHeader()->hide();
    // The row height is the font height plus 4 pixels.
    dxDBGrid1->verticalHeader()->setDefaultSectionSize(dxDBGrid1->fontMetrics().height() + 4);
    dxDBGrid1->horizontalHeader()->setSectionResizeMode(TRecordModel::ColumnRecId, QHeaderView::Fixed);
    // The id column has a fixed width of 32 pixels, and the comment column takes the rest.
    dxDBGrid1->horizontalHeader()->resizeSection(TRecordModel::ColumnRecId, 32);
    dxDBGrid1->horizontalHeader()->setSectionResizeMode(TRecordModel::ColumnCmt, QHeaderView::Stretch);
    // This lets eventFilter and GridKey see the list's key presses before the view does.
    dxDBGrid1->installEventFilter(this);
    panelLayout->addWidget(dxDBGrid1, 1);
    // The view's current cell sets the model's current row. The model's CurrentChanged then
    // reaches dxDBGrid1ChangeNode, which moves the view only when the two differ. An invalid index
    // is ignored.
    connect(dxDBGrid1->selectionModel(), &QItemSelectionModel::currentChanged, this,
            [this](const QModelIndex& current) {
                if (current.isValid())
                    model_->SetCurrentRow(current.row());
            });
    connect(model_, &TRecordModel::CurrentChanged, this, &TScriptsPage::dxDBGrid1ChangeNode);
    // Any edit to the table's data can change whether Save and Delete are enabled.
    connect(model_, &QAbstractItemModel::dataChanged, this, [this] { UpdateActions(); });
    // A double-click goes through acRun, the same path as the toolbar button and F5.
    connect(dxDBGrid1, &QAbstractItemView::doubleClicked, this, [this] { acRun->trigger(); });

    // The editor's own toolbar, level with the list's: its actions work on the editor's lines.
    auto* editorPanel = new QWidget(cxSplitter1);
    editorPanel->setObjectName("Panel_Editor");
    auto* editorLayout = new QVBoxLayout(editorPanel);
    editorLayout->setContentsMargins(0, 0, 0, 0);
    editorLayout->setSpacing(1);
    ToolBar2 = new QToolBar(editorPanel);
    ToolBar2->setObjectName("ToolBar2");
    ToolBar2->setIconSize(QSize(16, 16));
    editorLayout->addWidget(ToolBar2);
    SynEdit_Script = new TScriptEditor(editorPanel);
    editorLayout->addWidget(SynEdit_Script, 1);
    SynEdit_Script->setObjectName("SynEdit_Script");
    connect(SynEdit_Script, &TScriptEditor::FocusEntered, this, [this] { emit EditorFocusChanged(true); });
    connect(SynEdit_Script, &TScriptEditor::FocusLeft, this, [this] { emit EditorFocusChanged(false); });
    // The editor's modified flag is one of the conditions for enabling Save.
    connect(SynEdit_Script->document(), &QTextDocument::modificationChanged, this, [this] { UpdateActions(); });

    cxSplitter1->addWidget(Panel2);
    cxSplitter1->addWidget(editorPanel);
    // When the window is resized, only the editor side grows; the list keeps its width.
    cxSplitter1->setStretchFactor(0, 0);
    cxSplitter1->setStretchFactor(1, 1);
    layout->addWidget(cxSplitter1);
}

void TScriptsPage::BuildActions()
{
    const auto make = [this](const char* name, const QString& text, const QString& hint, QStyle::StandardPixmap icon,
                             const QKeySequence& key) {
        auto* action = new QAction(style()->standardIcon(icon), text, this);
        action->setObjectName(name);
        action->setToolTip(hint);
        action->setStatusTip(hint);
        // An empty key sequence sets no shortcut at all.
        if (!key.isEmpty())
            action->setShortcut(key);
        return action;
    };
    acAdd = make("acAdd", "Add", "Add new Script", QStyle::SP_FileIcon, {});
    acEdit = make("acEdit", "Edit", "Edit Script", QStyle::SP_FileDialogDetailedView, QKeySequence(Qt::Key_F2));
    acSave = make("acSave", "Save", "Save Script", QStyle::SP_DialogSaveButton, QKeySequence(Qt::CTRL | Qt::Key_S));
    acRun = make("acRun", "Run", "Run Script", QStyle::SP_MediaPlay, QKeySequence(Qt::Key_F5));
    acStop = make("acStop", "Stop", "Stop the run before its next line", QStyle::SP_MediaStop,
                  QKeySequence(Qt::SHIFT | Qt::Key_F5));
    acDelete = make("acDelete", "Delete", "Delete Script", QStyle::SP_TrashIcon, {});

    ToolBar1->addSeparator();
    ToolBar1->addAction(acAdd);
    ToolBar1->addAction(acEdit);
    ToolBar1->addAction(acSave);
    ToolBar1->addSeparator();
    ToolBar1->addAction(acRun);
    ToolBar1->addAction(acStop);
    ToolBar1->addSeparator();
    ToolBar1->addAction(acDelete);
    ToolBar1->addSeparator();
    // Each tool button is named after its action, for example ToolButton_acAdd.
    for (QAction* action : {acAdd, acEdit, acSave, acRun, acStop, acDelete})
        if (QWidget* button = ToolBar1->widgetForAction(action))
            button->setObjectName(QStringLiteral("ToolButton_%1").arg(action->objectName()));

    TSessionActions::TPage page;
    // These callbacks let the session actions build requests and script bytes without knowing the
    // page's modes.
    page.BaseRequest = [this] { return BaseRequest(); };
    // Selected lines run as the saved script would: file lines as a run reads the file, record lines as stored.
    page.ScriptBytes = [this](const QString& text) {
        // In file mode the text is encoded in the file's format and then converted as a run reads
        // the file, so a selection sees the same bytes a full run of the saved file would.
        return SingleMode() ? ScriptBytesForRun(EncodeScriptFile(text, fileFormat_))
                            : ScriptFromEditor(text, recordLatin1_);
    };
    // Step while idle starts the shown script paused after its first line.
    page.StepShownScript = [this] { RunScript(0, true); };
    // Created after ToolBar2 exists, because its constructor adds its buttons there.
    session_ = new TSessionActions(controller_, SynEdit_Script, std::move(page), this, ToolBar2);

    connect(acAdd, &QAction::triggered, this, &TScriptsPage::acAddExecute);
    connect(acEdit, &QAction::triggered, this, &TScriptsPage::acEditExecute);
    connect(acSave, &QAction::triggered, this, &TScriptsPage::acSaveExecute);
    // 0 runs the current record, or the file in file mode.
    connect(acRun, &QAction::triggered, this, [this] { RunScript(0); });
    connect(acStop, &QAction::triggered, &controller_, &TRunController::Stop);
    connect(acDelete, &QAction::triggered, this, &TScriptsPage::acDeleteExecute);
    // Stop starts disabled; it is enabled only while a run is running or paused.
    acStop->setEnabled(false);
}

} // namespace quillon::ui
