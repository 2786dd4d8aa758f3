// The main window: its make-up, start-up and close, the reader panel, the script list and editor, and runs.
#include "Main_U.h"

#include "Dialogs.h"
#include "LocalPcsc.h"
#include "RecordModel.h"
#include "SafeFile.h"
#include "ScriptEditor.h"
#include "ScriptRun.h"
#include "ScriptText.h"
#include "lib_RemoteReader.h"

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QCloseEvent>
#include <QComboBox>
#include <QDateTime>
#include <QDesktopServices>
#include <QDir>
#include <QFileInfo>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QRadioButton>
#include <QScreen>
#include <QSplitter>
#include <QStyle>
#include <QTabWidget>
#include <QTableView>
#include <QTextBlock>
#include <QTimer>
#include <QToolBar>
#include <QToolButton>
#include <QUrl>
#include <QVBoxLayout>

#include <cstdlib>
#include <filesystem>

namespace quillon::ui {
namespace {

constexpr int HeaderHeight = 64;
constexpr int KeepAliveIntervalMs = 3000;
constexpr int ProgressIntervalMs = 100;
const QColor Navy(0x00, 0x00, 0x80);
const QColor Red(Qt::red);

// The run's outcome colours, lightened on a dark palette where navy would not read.
QColor OutcomeColour(const QWidget* widget, bool failed)
{
    const bool dark = widget->palette().color(QPalette::Window).lightness() < 128;
    if (failed)
        return dark ? QColor(0xFF, 0x6B, 0x6B) : Red;
    return dark ? QColor(0x8F, 0xB4, 0xFF) : Navy;
}
const QColor Grey(0x80, 0x80, 0x80);
constexpr const char* MakerUrl = "https://www.veltrane.com/";

// Counted busy cursor: the platform keeps a stack, so nested requests need as many releases; the destructor
// releases on every way out.
class TBusyCursor
{
public:
    TBusyCursor() { QApplication::setOverrideCursor(Qt::WaitCursor); }
    ~TBusyCursor() { QApplication::restoreOverrideCursor(); }
    TBusyCursor(const TBusyCursor&) = delete;
    TBusyCursor& operator=(const TBusyCursor&) = delete;
};

QString Latin1(const std::string& text)
{
    return QString::fromLocal8Bit(text.c_str());
}

// A record's script as the editor shows it: its lines, one per editor line.
QString ScriptForEditor(const std::string& script)
{
    const auto lines = SplitScriptLines(script);
    std::string joined;
    joined.reserve(script.size());
    for (size_t i = 0; i < lines.size(); ++i) {
        if (i > 0)
            joined += '\n';
        joined += lines[i];
    }
    return DecodeRecordText(joined);
}

// The editor's text as a record stores it: its lines, each followed by CR LF.
std::string ScriptFromEditor(const QString& text, bool latin1)
{
    const std::string bytes = EncodeRecordText(text, latin1);
    std::string script;
    script.reserve(bytes.size() + bytes.size() / 16);
    for (const auto& line : SplitScriptLines(bytes)) {
        script += line;
        script += "\r\n";
    }
    return script;
}

QCheckBox* FixedCheckBox(const QString& name, const QString& caption, bool ticked, QWidget* parent)
{
    auto* box = new QCheckBox(caption, parent);
    box->setObjectName(name);
    box->setChecked(ticked);
    // An indicator: the user cannot change it and nothing else does.
    box->setAttribute(Qt::WA_TransparentForMouseEvents);
    box->setFocusPolicy(Qt::NoFocus);
    return box;
}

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

} // namespace

QString DialogFilter(const QString& filter)
{
    // "Name (*.a;*.b)|*.a;*.b|..." becomes "Name (*.a *.b);;...": the platform dialog takes blanks between
    // patterns and double semicolons between choices.
    const QStringList parts = filter.split(QLatin1Char('|'));
    QStringList choices;
    for (qsizetype i = 0; i + 1 < parts.size(); i += 2) {
        QString name = parts[i];
        const qsizetype open = name.indexOf(QLatin1Char('('));
        if (open >= 0)
            name = name.left(open).trimmed();
        QString patterns = parts[i + 1];
        patterns.replace(QLatin1Char(';'), QLatin1Char(' '));
        choices << QStringLiteral("%1 (%2)").arg(name, patterns);
    }
    return choices.join(QStringLiteral(";;"));
}

TMainForm::TPcscFactory& TMainForm::PcscFactory()
{
    static TPcscFactory factory = [](bool remote, const std::string& host,
                                     const std::string& port) -> std::unique_ptr<TPcscApi> {
        if (remote)
            return std::make_unique<TRemoteReaders>(host, port);
        return std::make_unique<TLocalPcsc>();
    };
    return factory;
}

TMainForm::TMainForm(TStartOptions options, QWidget* parent)
    : QMainWindow(parent), options_(std::move(options)),
      computerName_(options_.ComputerName.empty() ? LocalComputerName() : options_.ComputerName),
      collection_(options_.Paths.CollectionFile, [] {
          // The pass phrase is a setting shared with the command-line runner.
          const char* phrase = std::getenv("QUILLON_COLLECTION_PASSPHRASE");
          return std::string(phrase != nullptr ? phrase : "");
      }())
{
    setObjectName("MainForm");
    setWindowTitle("Quillon");
    BuildWindow();
    BuildActions();
    dxStatusBar1->Panel(4)->setText(options_.VersionText);
    qApp->installEventFilter(this);
    FormCreate();
}

TMainForm::~TMainForm()
{
    qApp->removeEventFilter(this);
    DestroyEngine();
}

// --- Make-up ------------------------------------------------------------------------------------

void TMainForm::BuildWindow()
{
    auto* central = new QWidget(this);
    central->setObjectName("MainPanel");
    auto* layout = new QVBoxLayout(central);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    layout->addWidget(BuildHeader());

    cxSplitter2 = new QSplitter(Qt::Vertical, central);
    cxSplitter2->setObjectName("cxSplitter2");
    cxSplitter2->setChildrenCollapsible(false);
    cxPageControl1 = new QTabWidget(cxSplitter2);
    cxPageControl1->setObjectName("cxPageControl1");
    cxTabSheetScripts = BuildScriptsPage();
    cxTabSheetSettings = BuildSettingsPage();
    cxPageControl1->addTab(cxTabSheetScripts, "Scripts");
    cxPageControl1->addTab(cxTabSheetSettings, "Settings");
    cxSplitter2->addWidget(cxPageControl1);
    cxSplitter2->addWidget(BuildLogArea());
    cxSplitter2->setStretchFactor(0, 0);
    cxSplitter2->setStretchFactor(1, 1);
    layout->addWidget(cxSplitter2, 1);

    dxStatusBar1 = new TStatusBar(central);
    dxStatusBar1->setObjectName("dxStatusBar1");
    QFont small = dxStatusBar1->Panel(4)->font();
    small.setPointSizeF(std::max(6.0, small.pointSizeF() * 0.85));
    dxStatusBar1->Panel(4)->setFont(small);
    dxStatusBar1->SetPanelColour(4, Grey);
    dxStatusBar1->SetPanelColour(1, Grey);
    dxStatusBar1->SetPanelColour(2, OutcomeColour(this, false));
    connect(dxStatusBar1, &TStatusBar::Panel1DoubleClicked, this, &TMainForm::dxStatusBar1Panels1DblClick);
    layout->addWidget(dxStatusBar1);
    setCentralWidget(central);

    keepAliveTimer_ = new QTimer(this);
    keepAliveTimer_->setObjectName("KeepAliveTimer");
    keepAliveTimer_->setInterval(KeepAliveIntervalMs);
    connect(keepAliveTimer_, &QTimer::timeout, this, [this] {
        if (remote_ != nullptr)
            remote_->Poll();
    });
}

QWidget* TMainForm::BuildHeader()
{
    Panel1 = new QFrame(this);
    Panel1->setObjectName("Panel1");
    Panel1->setFixedHeight(HeaderHeight);
    Panel1->setFrameShape(QFrame::StyledPanel);

    Image1 = new QLabel(Panel1);
    Image1->setObjectName("Image1");
    Image1->setPixmap(windowIcon().isNull() ? style()->standardIcon(QStyle::SP_DriveHDIcon).pixmap(40, 40)
                                            : windowIcon().pixmap(40, 40));
    Image1->setGeometry(10, 12, 40, 40);

    cxRadioButton2 = new QRadioButton("Single APDU script", Panel1);
    cxRadioButton2->setObjectName("cxRadioButton2");
    cxRadioButton3 = new QRadioButton("Collection of APDU scripts", Panel1);
    cxRadioButton3->setObjectName("cxRadioButton3");
    cxRadioButton3->setChecked(true);
    cxButtonEdit2 = new TButtonEdit(Panel1);
    cxButtonEdit2->setObjectName("cxButtonEdit2");
    cxButtonEdit2->setEnabled(false);
    cxButtonEdit3 = new TButtonEdit(Panel1);
    cxButtonEdit3->setObjectName("cxButtonEdit3");
    cxButtonEdit3->setPlaceholderText("the collection");
    cxButtonEdit3->setToolTip(Latin1(options_.Paths.CollectionFile));
    connect(cxRadioButton2, &QRadioButton::toggled, this, [this](bool on) {
        if (on)
            cxRadioButton2Click();
    });
    connect(cxRadioButton3, &QRadioButton::toggled, this, [this](bool on) {
        if (on)
            cxRadioButton3Click();
    });
    connect(cxButtonEdit2, &TButtonEdit::ButtonClicked, this, &TMainForm::cxButtonEdit2PropertiesButtonClick);

    cxButton_Close = new QPushButton("&Close", Panel1);
    cxButton_Close->setObjectName("cxButton_Close");
    cxButton_Close->setDefault(true);
    connect(cxButton_Close, &QPushButton::clicked, this, &QWidget::close);

    Label4 = new QLabel("APDU scripts with response checking", Panel1);
    Label4->setObjectName("Label4");
    Label6 = new QLabel("Veltrane", Panel1);
    Label6->setObjectName("Label6");
    Label6->setCursor(Qt::PointingHandCursor);
    Label6->setToolTip("Visit the maker's web site");
    for (QLabel* label : {Label4, Label6}) {
        QPalette palette = label->palette();
        palette.setColor(QPalette::WindowText, Grey);
        label->setPalette(palette);
        label->adjustSize();
    }
    Label6->installEventFilter(this);
    return Panel1;
}

QWidget* TMainForm::BuildScriptsPage()
{
    auto* page = new QWidget;
    page->setObjectName("cxTabSheet1");
    auto* layout = new QHBoxLayout(page);
    layout->setContentsMargins(2, 2, 2, 2);
    cxSplitter1 = new QSplitter(Qt::Horizontal, page);
    cxSplitter1->setObjectName("cxSplitter1");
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
    model_ = new TRecordModel(collection_.Table(), this);
    dxDBGrid1->setModel(model_);
    dxDBGrid1->setSelectionBehavior(QAbstractItemView::SelectRows);
    dxDBGrid1->setSelectionMode(QAbstractItemView::SingleSelection);
    dxDBGrid1->setEditTriggers(QAbstractItemView::NoEditTriggers);
    dxDBGrid1->verticalHeader()->hide();
    dxDBGrid1->verticalHeader()->setDefaultSectionSize(dxDBGrid1->fontMetrics().height() + 4);
    dxDBGrid1->horizontalHeader()->setSectionResizeMode(TRecordModel::ColumnRecId, QHeaderView::Fixed);
    dxDBGrid1->horizontalHeader()->resizeSection(TRecordModel::ColumnRecId, 32);
    dxDBGrid1->horizontalHeader()->setSectionResizeMode(TRecordModel::ColumnCmt, QHeaderView::Stretch);
    dxDBGrid1->installEventFilter(this);
    panelLayout->addWidget(dxDBGrid1, 1);
    connect(dxDBGrid1->selectionModel(), &QItemSelectionModel::currentChanged, this,
            [this](const QModelIndex& current) {
                if (current.isValid())
                    model_->SetCurrentRow(current.row());
            });
    connect(model_, &TRecordModel::CurrentChanged, this, &TMainForm::dxDBGrid1ChangeNode);
    connect(model_, &QAbstractItemModel::dataChanged, this, [this] { UpdateActions(); });
    connect(dxDBGrid1, &QAbstractItemView::doubleClicked, this, [this] {
        if (acRun != nullptr)
            acRun->trigger();
    });

    SynEdit_Script = new TScriptEditor(cxSplitter1);
    SynEdit_Script->setObjectName("SynEdit_Script");
    connect(SynEdit_Script, &TScriptEditor::FocusEntered, this, [this] { cxButton_Close->setDefault(false); });
    connect(SynEdit_Script, &TScriptEditor::FocusLeft, this, [this] { cxButton_Close->setDefault(true); });
    connect(SynEdit_Script->document(), &QTextDocument::modificationChanged, this, [this] { UpdateActions(); });

    cxSplitter1->addWidget(Panel2);
    cxSplitter1->addWidget(SynEdit_Script);
    cxSplitter1->setStretchFactor(0, 0);
    cxSplitter1->setStretchFactor(1, 1);
    layout->addWidget(cxSplitter1);
    return page;
}

QWidget* TMainForm::BuildSettingsPage()
{
    auto* page = new QWidget;
    page->setObjectName("cxTabSheet2");
    cxPageControl2 = new QTabWidget(page);
    cxPageControl2->setObjectName("cxPageControl2");
    cxPageControl2->addTab(BuildReaderPage(), "Card Reader");
    cxPageControl2->addTab(BuildOptionsPage(), "Options");
    page->installEventFilter(this);
    return page;
}

QWidget* TMainForm::BuildReaderPage()
{
    auto* page = new QWidget;
    page->setObjectName("cxTabSheet3");
    auto* grid = new QGridLayout(page);
    cxRadioButton1 = new QRadioButton("Local Reader", page);
    cxRadioButton1->setObjectName("cxRadioButton1");
    cxRadioButton1->setChecked(true);
    cxRadioButton_RemoteReader = new QRadioButton("Remote Reader", page);
    cxRadioButton_RemoteReader->setObjectName("cxRadioButton_RemoteReader");
    cxTextEdit_ReaderIP = new QLineEdit("127.0.0.1", page);
    cxTextEdit_ReaderIP->setObjectName("cxTextEdit_ReaderIP");
    cxTextEdit_ReaderIP->setEnabled(false);
    cxTextEdit_ReaderPort = new QLineEdit("1234", page);
    cxTextEdit_ReaderPort->setObjectName("cxTextEdit_ReaderPort");
    cxTextEdit_ReaderPort->setEnabled(false);
    cxTextEdit_ReaderPort->setMaximumWidth(80);
    cxButton_Apply = new QPushButton("&Apply", page);
    cxButton_Apply->setObjectName("cxButton_Apply");
    cxButton_Apply->setEnabled(false);
    Label_Failed = new QLabel("Connect to remote service Failed...", page);
    Label_Failed->setObjectName("Label_Failed");
    {
        QPalette palette = Label_Failed->palette();
        palette.setColor(QPalette::WindowText, QColor(Qt::red));
        Label_Failed->setPalette(palette);
    }
    Label_Failed->hide();
    auto* bevel = new QFrame(page);
    bevel->setObjectName("Bevel1");
    bevel->setFrameShape(QFrame::HLine);
    bevel->setFrameShadow(QFrame::Sunken);
    auto* label5 = new QLabel("Reader Name", page);
    label5->setObjectName("Label5");
    cxComboBox_Reader = new QComboBox(page);
    cxComboBox_Reader->setObjectName("cxComboBox_Reader");
    cxComboBox_Reader->setEditable(false);
    readerBox_ = std::make_unique<TComboReaderBox>(cxComboBox_Reader);

    grid->addWidget(cxRadioButton1, 0, 0, 1, 3);
    grid->addWidget(cxRadioButton_RemoteReader, 1, 0);
    grid->addWidget(cxTextEdit_ReaderIP, 1, 1);
    grid->addWidget(cxTextEdit_ReaderPort, 1, 2);
    grid->addWidget(cxButton_Apply, 1, 3);
    grid->addWidget(Label_Failed, 2, 1, 1, 3);
    grid->addWidget(bevel, 3, 0, 1, 4);
    grid->addWidget(label5, 4, 0);
    grid->addWidget(cxComboBox_Reader, 4, 1, 1, 3);
    grid->setColumnStretch(1, 1);
    grid->setRowStretch(5, 1);

    connect(cxRadioButton1, &QRadioButton::toggled, this, [this](bool on) {
        if (on)
            cxRadioButton1Click();
    });
    connect(cxRadioButton_RemoteReader, &QRadioButton::toggled, this, [this](bool on) {
        if (on)
            cxRadioButton1Click();
    });
    // Any change of the address or the port, typed or set, makes Apply available.
    connect(cxTextEdit_ReaderIP, &QLineEdit::textChanged, this, [this] { cxButton_Apply->setEnabled(true); });
    connect(cxTextEdit_ReaderPort, &QLineEdit::textChanged, this, [this] { cxButton_Apply->setEnabled(true); });
    connect(cxButton_Apply, &QPushButton::clicked, this, &TMainForm::cxButton_ApplyClick);
    connect(cxComboBox_Reader, &QComboBox::currentIndexChanged, this, [this] { UpdateReaderPanel(); });
    return page;
}

QWidget* TMainForm::BuildOptionsPage()
{
    auto* page = new QWidget;
    page->setObjectName("cxTabSheet4");
    auto* grid = new QGridLayout(page);
    grid->addWidget(FixedCheckBox("cxCheckBox1", "Exit on Successfull script execution", false, page), 0, 0, 1, 2);
    cxCheckBox_ExitByEscape = FixedCheckBox("cxCheckBox_ExitByEscape", "Exit by ESC", true, page);
    grid->addWidget(cxCheckBox_ExitByEscape, 1, 0, 1, 2);
    grid->addWidget(FixedCheckBox("cxCheckBox3", "Clear log window before new script execution", true, page), 2, 0, 1,
                    2);
    grid->addWidget(FixedCheckBox("cxCheckBox2", "Log to file automatically", false, page), 3, 0);
    auto* logFile = new TButtonEdit(page);
    logFile->setObjectName("cxButtonEdit1");
    logFile->setText("Quillon.log");
    logFile->setEnabled(false);
    grid->addWidget(logFile, 3, 1);
    grid->addWidget(
        FixedCheckBox("cxCheckBox5", "Disable APDU logs for long script (> 500 lines) until finished", true, page), 4,
        0, 1, 2);
    grid->setRowStretch(5, 1);
    grid->setColumnStretch(1, 1);
    return page;
}

QWidget* TMainForm::BuildLogArea()
{
    auto* area = new QWidget(cxSplitter2);
    area->setObjectName("LogArea");
    auto* layout = new QVBoxLayout(area);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    RichView_Log = new TLogView(area);
    RichView_Log->setObjectName("RichView_Log");
    RichView_Log->setContextMenuPolicy(Qt::CustomContextMenu);
    RichView_Log->SetBeforePump([this] { ShowProgress(); });
    layout->addWidget(RichView_Log, 1);

    FindBar = new QWidget(area);
    FindBar->setObjectName("FindBar");
    auto* bar = new QHBoxLayout(FindBar);
    bar->setContentsMargins(4, 2, 4, 2);
    bar->addWidget(new QLabel("Find:", FindBar));
    FindEdit = new QLineEdit(FindBar);
    FindEdit->setObjectName("FindEdit");
    FindEdit->setClearButtonEnabled(true);
    FindEdit->installEventFilter(this);
    bar->addWidget(FindEdit, 1);
    auto* previous = new QToolButton(FindBar);
    previous->setObjectName("FindPrevious");
    previous->setArrowType(Qt::UpArrow);
    previous->setToolTip("Previous match (Shift+Enter)");
    auto* next = new QToolButton(FindBar);
    next->setObjectName("FindNext");
    next->setArrowType(Qt::DownArrow);
    next->setToolTip("Next match (Enter)");
    FindStatus = new QLabel(FindBar);
    FindStatus->setObjectName("FindStatus");
    auto* hide = new QToolButton(FindBar);
    hide->setText("x");
    hide->setToolTip("Close the find bar (Escape)");
    bar->addWidget(previous);
    bar->addWidget(next);
    bar->addWidget(FindStatus);
    bar->addWidget(hide);
    FindBar->hide();
    layout->addWidget(FindBar);
    connect(previous, &QToolButton::clicked, this, [this] { FindInLog(true); });
    connect(next, &QToolButton::clicked, this, [this] { FindInLog(false); });
    connect(hide, &QToolButton::clicked, this, [this] { FindBar->hide(); });
    connect(FindEdit, &QLineEdit::textEdited, this, [this] { FindStatus->clear(); });
    connect(RichView_Log, &QWidget::customContextMenuRequested, this, [this](const QPoint& at) {
        QMenu menu(this);
        QAction* copy = menu.addAction("&Copy", [this] { RichView_Log->CopySelection(); });
        copy->setEnabled(RichView_Log->HasSelection());
        menu.addAction("Select &All", [this] { RichView_Log->SelectAll(); });
        menu.addSeparator();
        menu.addAction(acFind);
        menu.addAction(acSaveLog);
        menu.exec(RichView_Log->mapToGlobal(at));
    });
    return area;
}

void TMainForm::BuildActions()
{
    const auto make = [this](const char* name, const QString& text, const QString& hint, QStyle::StandardPixmap icon,
                             const QKeySequence& key) {
        auto* action = new QAction(style()->standardIcon(icon), text, this);
        action->setObjectName(name);
        action->setToolTip(hint);
        action->setStatusTip(hint);
        if (!key.isEmpty())
            action->setShortcut(key);
        addAction(action);
        return action;
    };
    acAdd = make("acAdd", "Add", "Add new Script", QStyle::SP_FileIcon, {});
    acEdit = make("acEdit", "Edit", "Edit Script", QStyle::SP_FileDialogDetailedView, QKeySequence(Qt::Key_F2));
    acSave = make("acSave", "Save", "Save Script", QStyle::SP_DialogSaveButton, QKeySequence(Qt::CTRL | Qt::Key_S));
    acRun = make("acRun", "Run", "Run Script", QStyle::SP_MediaPlay, QKeySequence(Qt::Key_F5));
    acStop = make("acStop", "Stop", "Stop the run before its next line", QStyle::SP_MediaStop,
                  QKeySequence(Qt::SHIFT | Qt::Key_F5));
    acDelete = make("acDelete", "Delete", "Delete Script", QStyle::SP_TrashIcon, {});
    acFind = make("acFind", "&Find in log...", "Find text in the log", QStyle::SP_FileDialogContentsView,
                  QKeySequence(Qt::CTRL | Qt::Key_F));
    acSaveLog = make("acSaveLog", "Save log &as...", "Save the log as a text file", QStyle::SP_DialogSaveButton,
                     QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_S));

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
    for (QAction* action : {acAdd, acEdit, acSave, acRun, acStop, acDelete})
        if (QWidget* button = ToolBar1->widgetForAction(action))
            button->setObjectName(QStringLiteral("ToolButton_%1").arg(action->objectName()));

    connect(acAdd, &QAction::triggered, this, &TMainForm::acAddExecute);
    connect(acEdit, &QAction::triggered, this, &TMainForm::acEditExecute);
    connect(acSave, &QAction::triggered, this, &TMainForm::acSaveExecute);
    connect(acRun, &QAction::triggered, this, [this] { RunScript(0); });
    connect(acStop, &QAction::triggered, this, &TMainForm::acStopExecute);
    connect(acDelete, &QAction::triggered, this, &TMainForm::acDeleteExecute);
    connect(acFind, &QAction::triggered, this, &TMainForm::ShowFindBar);
    connect(acSaveLog, &QAction::triggered, this, &TMainForm::SaveLogAs);
    acStop->setEnabled(false);
}

// --- Start-up -----------------------------------------------------------------------------------

void TMainForm::FormCreate()
{
    cxPageControl1->setCurrentWidget(cxTabSheetScripts);
    cxPageControl2->setCurrentIndex(0);
    LoadCollection();
    SynEdit_Script->clear();
    if (const TScriptRecord* record = collection_.Table().Current())
        SynEdit_Script->SetScriptText(ScriptForEditor(record->script));
    ReadSettings();
    if (cxRadioButton2->isChecked())
        ShowScriptFile();
    else
        ShowRecordScript();
    CreateEngine(loaded_.ReaderIdx);
    UpdateReaderPanel();
    cxButton_Apply->setEnabled(false);
    UpdateActions();
}

void TMainForm::LoadCollection()
{
    const TLoadOutcome outcome = collection_.Load();
    model_->Reload();
    if (outcome.Ok())
        return;
    // The collection starts empty; the file it could not read is moved aside first, so that the close does not
    // write over a file that might still be recovered.
    const std::string& path = options_.Paths.CollectionFile;
    const std::string aside = AsideName(path, QDateTime::currentDateTime().toString("yyyyMMdd-HHmmss").toStdString());
    std::error_code ec;
    std::filesystem::rename(path, aside, ec);
    QString note;
    if (!ec) {
        note = QStringLiteral("\n\nThe collection file could not be loaded and was moved aside to\n%1\n"
                              "so that it can still be recovered. The window starts with an empty collection.")
                   .arg(Latin1(aside));
    } else {
        collectionSaveRefused_ = true;
        note = QStringLiteral("\n\nThe collection file %1 could not be loaded, nor moved aside (%2). It will not be "
                              "written over: move it away before closing to keep new scripts.")
                   .arg(Latin1(path), QString::fromStdString(ec.message()));
    }
    for (size_t i = 0; i < outcome.messages.size(); ++i) {
        QString text = Latin1(outcome.messages[i].text);
        if (i + 1 == outcome.messages.size())
            text += note;
        ShowError(this, text, Latin1(outcome.messages[i].caption));
    }
}

void TMainForm::ReadSettings()
{
    const QScreen* screen = QGuiApplication::primaryScreen();
    const QSize screenSize = screen != nullptr ? screen->geometry().size() : QSize(1024, 768);
    std::string error;
    if (!ReadWindowSettings(options_.Paths.SettingsFile, computerName_, screenSize.width(), screenSize.height(),
                            loaded_, error))
        ShowWarning(this, Latin1(error) + "\n\nThe default settings apply.", "Settings");
    move(loaded_.Left, loaded_.Top);
    resize(loaded_.Width, loaded_.Height);
    cxSplitter1->setSizes({loaded_.PanelLeft, std::max(1, loaded_.Width - loaded_.PanelLeft)});
    cxSplitter2->setSizes({loaded_.PanelTop, std::max(1, loaded_.Height - loaded_.PanelTop)});
    if (loaded_.RemoteReader)
        cxRadioButton_RemoteReader->setChecked(true);
    cxTextEdit_ReaderIP->setText(Latin1(loaded_.RemoteIP));
    cxTextEdit_ReaderPort->setText(Latin1(loaded_.RemotePort));
    if (loaded_.SriptFile)
        cxRadioButton2->setChecked(true);
    if (loaded_.SriptSet)
        cxRadioButton3->setChecked(true);
    cxButtonEdit2->setText(Latin1(loaded_.SriptFileName));
}

TWindowSettingsValues TMainForm::CurrentSettings() const
{
    TWindowSettingsValues values = loaded_;
    values.Left = pos().x();
    values.Top = pos().y();
    values.Width = width();
    values.Height = height();
    // Sizes of panels that were never laid out are the ones read at start.
    if (isVisible()) {
        values.PanelLeft = Panel2->width();
        values.PanelTop = cxPageControl1->height();
    }
    values.ReaderIdx = cxComboBox_Reader->currentIndex();
    values.RemoteReader = cxRadioButton_RemoteReader->isChecked();
    values.RemoteIP = cxTextEdit_ReaderIP->text().toLocal8Bit().toStdString();
    values.RemotePort = cxTextEdit_ReaderPort->text().toLocal8Bit().toStdString();
    values.SriptFile = cxRadioButton2->isChecked();
    values.SriptSet = cxRadioButton3->isChecked();
    values.SriptFileName = cxButtonEdit2->text().toLocal8Bit().toStdString();
    return values;
}

bool TMainForm::ImportScriptFile(const std::string& path)
{
    const TImportResult result = collection_.ImportScriptFile(path);
    if (!result.ok) {
        ShowError(this, Latin1(result.error), "Error");
        return false;
    }
    model_->Reload();
    return true;
}

// --- Close --------------------------------------------------------------------------------------

void TMainForm::closeEvent(QCloseEvent* event)
{
    if (running_) {
        // The engine is under a running line: stop it, and close once the run's closing steps are done.
        closeAfterRun_ = true;
        if (engine_)
            engine_->RequestStop();
        event->ignore();
        return;
    }
    if (!SaveOnClose()) {
        event->ignore();
        return;
    }
    keepAliveTimer_->stop();
    event->accept();
}

bool TMainForm::SaveOnClose()
{
    model_->Post();
    const std::string& path = options_.Paths.CollectionFile;
    std::error_code ec;
    if (collectionSaveRefused_ && !collection_.Table().Empty() && std::filesystem::exists(path, ec)) {
        ShowError(this,
                  QStringLiteral("The collection file %1 could not be loaded at start and is still there. Move it "
                                 "away, then close again: it is not written over.")
                      .arg(Latin1(path)),
                  "Error");
        return false;
    }
    const auto folder = std::filesystem::path(path).parent_path();
    if (!collection_.Table().Empty() && !folder.empty())
        std::filesystem::create_directories(folder, ec);
    const TSaveOutcome saved = collection_.Save();
    if (!saved.Ok()) {
        QString text = Latin1(saved.error);
        for (const auto& message : saved.messages)
            text = Latin1(message.text);
        ShowError(this, text + "\n\nThe window stays open so that nothing is lost.", "Error");
        return false;
    }
    std::string error;
    if (!WriteWindowSettings(options_.Paths.SettingsFile, computerName_, CurrentSettings(), error))
        ShowWarning(this, Latin1(error) + "\n\nThe window's settings were not saved.", "Settings");
    return true;
}

// --- Resizing -----------------------------------------------------------------------------------

void TMainForm::resizeEvent(QResizeEvent* event)
{
    QMainWindow::resizeEvent(event);
    LayoutHeader();
    LayoutSettingsPage();
}

void TMainForm::LayoutHeader()
{
    const int w = width();
    Label6->adjustSize();
    Label4->adjustSize();
    Label6->move(w - Label6->width() - 50, HeaderHeight - Label6->height() - 4);
    Label4->move(Label6->x() - Label4->width() - 10, Label6->y());
    const QSize close = cxButton_Close->sizeHint();
    cxButton_Close->setGeometry(w - close.width() - 10, 6, close.width(), close.height());
    const int radioWidth = std::max(cxRadioButton2->sizeHint().width(), cxRadioButton3->sizeHint().width());
    const int boxLeft = 60 + radioWidth + 8;
    const int rowHeight = cxButtonEdit2->sizeHint().height();
    cxRadioButton2->setGeometry(60, 6, radioWidth, rowHeight);
    cxRadioButton3->setGeometry(60, 6 + rowHeight + 4, radioWidth, rowHeight);
    cxButtonEdit2->setGeometry(boxLeft, 6, std::max(80, cxButton_Close->x() - boxLeft - 10), rowHeight);
    cxButtonEdit3->setGeometry(boxLeft, 6 + rowHeight + 4, std::max(80, Label4->x() - boxLeft - 10), rowHeight);
}

void TMainForm::LayoutSettingsPage()
{
    const int w = width();
    const int pageWidth = static_cast<int>(w * 0.7);
    cxPageControl2->setGeometry((w - pageWidth) / 2, 4, pageWidth, std::max(40, cxTabSheetSettings->height() - 8));
}

// --- Keys ---------------------------------------------------------------------------------------

bool TMainForm::eventFilter(QObject* watched, QEvent* event)
{
    if (event->type() == QEvent::KeyPress) {
        auto* key = static_cast<QKeyEvent*>(event);
        auto* widget = qobject_cast<QWidget*>(watched);
        // Key preview: the window sees the key once, when it reaches the focused control (or the window itself
        // when nothing has the focus), and passes it on in every case.
        QWidget* first = QApplication::focusWidget() != nullptr ? QApplication::focusWidget() : this;
        if (widget != nullptr && widget == first && widget->window() == this)
            QuickRunKey(watched, key);
        if (watched == FindEdit) {
            if (key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter) {
                FindInLog((key->modifiers() & Qt::ShiftModifier) != 0);
                return true;
            }
            if (key->key() == Qt::Key_Escape) {
                FindBar->hide();
                RichView_Log->setFocus();
                return true;
            }
        }
        if (watched == dxDBGrid1 && !running_) {
            // The list's own keys: Insert adds a record, Ctrl+Delete deletes one after a question, and in edit
            // mode Enter opens the cell editor.
            if (key->key() == Qt::Key_Insert && acAdd->isEnabled()) {
                acAddExecute();
                return true;
            }
            if (key->key() == Qt::Key_Delete && (key->modifiers() & Qt::ControlModifier) && acDelete->isEnabled()) {
                if (AskYesNo(this, "Delete record?", "Confirm"))
                    model_->DeleteCurrent();
                return true;
            }
            if ((key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter) && model_->EditMode() && !GridEditing()) {
                const QModelIndex at = model_->index(std::max(0, model_->CurrentRow()), TRecordModel::ColumnCmt);
                dxDBGrid1->setCurrentIndex(at);
                dxDBGrid1->edit(at);
                return true;
            }
        }
    }
    if (watched == Label6) {
        if (event->type() == QEvent::Enter || event->type() == QEvent::Leave) {
            const bool inside = event->type() == QEvent::Enter;
            QFont font = Label6->font();
            font.setUnderline(inside);
            Label6->setFont(font);
            QPalette palette = Label6->palette();
            palette.setColor(QPalette::WindowText, inside ? QColor(Qt::blue) : Grey);
            Label6->setPalette(palette);
        } else if (event->type() == QEvent::MouseButtonRelease) {
            QDesktopServices::openUrl(QUrl(QString::fromLatin1(MakerUrl)));
        }
    }
    if (watched == cxTabSheetSettings && event->type() == QEvent::Resize)
        LayoutSettingsPage();
    return QMainWindow::eventFilter(watched, event);
}

bool TMainForm::QuickRunKey(QObject* target, QKeyEvent* event)
{
    const QString text = event->text();
    if (text.size() != 1)
        return false;
    const int code = text.at(0).unicode();
    if (code < '1' || code > '?')
        return false;
    if (cxCheckBox_ExitByEscape->isChecked() && (target == SynEdit_Script || model_->EditMode()))
        return false;
    // Keys typed into a text box only type: a port such as 2007 must not start runs 2 and 7.
    if (IsTextBox(target) || target == SynEdit_Script || SynEdit_Script->isAncestorOf(qobject_cast<QWidget*>(target)))
        return false;
    if (running_)
        return false;
    // The platform may show the window one key press more than once; the run starts once, after the key
    // has reached the control.
    pendingQuickRun_ = code - '0';
    if (!quickRunQueued_) {
        quickRunQueued_ = true;
        QTimer::singleShot(0, this, [this] {
            quickRunQueued_ = false;
            RunScript(pendingQuickRun_);
        });
    }
    return true;
}

void TMainForm::keyPressEvent(QKeyEvent* event)
{
    // Keys no control took: Escape is the Close button's (the window's cancel button), Enter too while the
    // Close button is the default button.
    if (event->key() == Qt::Key_Escape && cxCheckBox_ExitByEscape->isChecked()) {
        cxButton_Close->click();
        return;
    }
    if ((event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) && cxButton_Close->isDefault()) {
        cxButton_Close->click();
        return;
    }
    QMainWindow::keyPressEvent(event);
}

// --- Reader panel -------------------------------------------------------------------------------

void TMainForm::DestroyEngine()
{
    keepAliveTimer_->stop();
    if (!engine_)
        return;
    // The engine gives its context back when it goes (the resource manager serves a limited number to all
    // its clients); a card still connected is powered down first so that the reader is free for others.
    if (engine_->CardConnected())
        engine_->DisconnectCard();
    remote_ = nullptr;
    engine_.reset();
}

void TMainForm::CreateEngine(int index)
{
    DestroyEngine();
    cxComboBox_Reader->clear();
    const bool remote = cxRadioButton_RemoteReader->isChecked();
    const std::string host = remote ? cxTextEdit_ReaderIP->text().toLocal8Bit().toStdString() : "127.0.0.1";
    const std::string port = remote ? cxTextEdit_ReaderPort->text().toLocal8Bit().toStdString() : "1234";
    std::unique_ptr<TPcscApi> pcsc = PcscFactory()(remote, host, port);
    remote_ = dynamic_cast<TRemoteReaders*>(pcsc.get());
    engine_ = std::make_unique<TApduEngine>(RichView_Log, std::move(pcsc), remote, host);
    if (remote_ != nullptr)
        keepAliveTimer_->start();
    engine_->ListReaders(readerBox_.get());
    if (index == -1 && cxComboBox_Reader->count() > 0)
        index = 0;
    cxComboBox_Reader->setCurrentIndex(index);
    UpdateReaderPanel();
}

void TMainForm::UpdateReaderPanel()
{
    QLabel* panel = dxStatusBar1->Panel(1);
    panel->setText(cxComboBox_Reader->currentText());
    panel->setFixedWidth(panel->fontMetrics().horizontalAdvance(panel->text()) + 10);
    dxStatusBar1->SetPanelColour(1, Grey);
}

std::string TMainForm::SelectedReaderName() const
{
    // The engine's own bytes of the name, so that a name in another encoding reaches the reader unchanged.
    const int index = cxComboBox_Reader->currentIndex();
    if (engine_ && index >= 0 && static_cast<size_t>(index) < engine_->ReaderList().size())
        return engine_->ReaderList()[static_cast<size_t>(index)];
    return cxComboBox_Reader->currentText().toLocal8Bit().toStdString();
}

void TMainForm::cxRadioButton1Click()
{
    const bool remote = cxRadioButton_RemoteReader->isChecked();
    cxTextEdit_ReaderIP->setEnabled(remote);
    cxTextEdit_ReaderPort->setEnabled(remote);
    cxButton_Apply->setEnabled(true);
}

void TMainForm::cxButton_ApplyClick()
{
    // The engine is under a running line: it must not be replaced now.
    if (running_)
        return;
    Label_Failed->hide();
    CreateEngine(cxComboBox_Reader->currentIndex());
    if (engine_->LastResult() == pcsc::REMOTE_NO_REPLY)
        Label_Failed->show();
    cxButton_Apply->setEnabled(false);
}

void TMainForm::dxStatusBar1Panels1DblClick()
{
    if (running_ || !engine_)
        return;
    cxPageControl1->setCurrentWidget(cxTabSheetSettings);
    cxPageControl2->setCurrentIndex(0);
    const int index = cxComboBox_Reader->currentIndex();
    engine_->ListReaders(readerBox_.get());
    cxComboBox_Reader->setCurrentIndex(index);
    UpdateReaderPanel();
    engine_->SetReaderName(SelectedReaderName());
}

// --- Script modes, list and editor --------------------------------------------------------------

bool TMainForm::GridEditing() const
{
    const QWidget* focus = QApplication::focusWidget();
    return focus != nullptr && focus != dxDBGrid1 && dxDBGrid1->isAncestorOf(focus);
}

bool TMainForm::SingleMode() const
{
    return cxRadioButton2->isChecked();
}

void TMainForm::cxRadioButton2Click()
{
    cxButtonEdit2->setEnabled(true);
    cxButtonEdit3->setEnabled(false);
    QPalette palette = dxDBGrid1->palette();
    palette.setColor(QPalette::Text, Grey);
    palette.setColor(QPalette::Base, palette.color(QPalette::Window));
    dxDBGrid1->setPalette(palette);
    dxDBGrid1->clearSelection();
    dxDBGrid1->setEnabled(false);
    SetEditMode(false);
    UpdateActions();
    ShowScriptFile();
}

void TMainForm::cxRadioButton3Click()
{
    cxButtonEdit2->setEnabled(false);
    cxButtonEdit3->setEnabled(true);
    dxDBGrid1->setPalette(QPalette());
    dxDBGrid1->setEnabled(true);
    UpdateActions();
    ShowRecordScript();
}

bool TMainForm::ReadScriptFileBytes(const QString& path, QByteArray& bytes)
{
    std::string contents;
    std::string error;
    if (!ReadWholeFile(path.toLocal8Bit().toStdString(), contents, error)) {
        ShowError(this, Latin1(error), "Error");
        return false;
    }
    bytes = QByteArray(contents.data(), static_cast<qsizetype>(contents.size()));
    return true;
}

void TMainForm::ShowScriptFile()
{
    const QString path = cxButtonEdit2->text();
    if (path.isEmpty() || !QFileInfo(path).isFile())
        return;
    QByteArray bytes;
    if (!ReadScriptFileBytes(path, bytes))
        return;
    SynEdit_Script->SetScriptText(DecodeScriptFile(bytes, fileFormat_));
    // Nested script files named in the script resolve against its folder.
    QDir::setCurrent(QFileInfo(path).absolutePath());
    UpdateActions();
}

void TMainForm::ShowRecordScript()
{
    SynEdit_Script->clear();
    const TScriptRecord* record = collection_.Table().Edited();
    const std::string script = record != nullptr ? record->script : std::string();
    recordLatin1_ = IsLatin1Text(script);
    SynEdit_Script->SetScriptText(ScriptForEditor(script));
    UpdateActions();
}

void TMainForm::cxButtonEdit2PropertiesButtonClick()
{
    const QString path = AskOpenFileName(this, "Open", DialogFilter(QString::fromLatin1(ScriptFileFilter)));
    if (path.isEmpty())
        return;
    cxButtonEdit2->setText(QFileInfo(path).absoluteFilePath());
    ShowScriptFile();
}

void TMainForm::dxDBGrid1ChangeNode()
{
    SetEditMode(false);
    const int row = model_->CurrentRow();
    if (row >= 0 && dxDBGrid1->currentIndex().row() != row)
        dxDBGrid1->setCurrentIndex(model_->index(row, TRecordModel::ColumnCmt));
    if (!SingleMode())
        ShowRecordScript();
    UpdateActions();
}

void TMainForm::SetEditMode(bool on)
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
    dxDBGrid1->setSelectionBehavior(on ? QAbstractItemView::SelectItems : QAbstractItemView::SelectRows);
    dxDBGrid1->setEditTriggers(on ? QAbstractItemView::AnyKeyPressed | QAbstractItemView::EditKeyPressed |
                                        QAbstractItemView::SelectedClicked
                                  : QAbstractItemView::NoEditTriggers);
    if (on) {
        const QModelIndex at = model_->index(std::max(0, model_->CurrentRow()), TRecordModel::ColumnCmt);
        dxDBGrid1->setCurrentIndex(at);
        dxDBGrid1->setFocus();
    }
}

void TMainForm::UpdateActions()
{
    if (acAdd == nullptr)
        return;
    const bool collection = !SingleMode();
    acAdd->setEnabled(collection);
    acEdit->setEnabled(collection);
    // A comment being typed in the list counts as a change, as the table has it in edit state.
    acSave->setEnabled(collection_.Table().Modified() || SynEdit_Script->Modified() || model_->EditMode());
    acDelete->setEnabled(collection && !collection_.Table().Empty());
    acRun->setEnabled(true);
    acStop->setEnabled(running_);
}

void TMainForm::acAddExecute()
{
    if (SingleMode())
        return;
    model_->AppendRecord();
}

void TMainForm::acEditExecute()
{
    if (SingleMode() || collection_.Table().Empty())
        return;
    SetEditMode(true);
}

void TMainForm::acSaveExecute()
{
    if (SingleMode()) {
        SynEdit_Script->SetModified(false);
        const QString path = cxButtonEdit2->text();
        std::string error;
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
    SetEditMode(false);
    model_->Post();
    if (SynEdit_Script->Modified()) {
        const int caret = SynEdit_Script->textCursor().position();
        std::string script = ScriptFromEditor(SynEdit_Script->toPlainText(), recordLatin1_);
        if (collection_.Table().Empty()) {
            // Saving into an empty collection makes its first record rather than dropping the text.
            model_->AppendRecord();
        }
        model_->SetCurrentScript(std::move(script));
        SynEdit_Script->SetModified(false);
        QTextCursor cursor = SynEdit_Script->textCursor();
        cursor.setPosition(std::min(caret, SynEdit_Script->document()->characterCount() - 1));
        SynEdit_Script->setTextCursor(cursor);
    }
    UpdateActions();
}

void TMainForm::acDeleteExecute()
{
    const TScriptRecord* record = collection_.Table().Edited();
    if (record == nullptr || SingleMode())
        return;
    const QString text =
        QStringLiteral("Are you sure you want to delete script \"%1\" ?").arg(DecodeRecordText(record->cmt));
    if (!AskYesNo(this, text, "Delete?"))
        return;
    model_->DeleteCurrent();
    UpdateActions();
}

// --- Runs ---------------------------------------------------------------------------------------

void TMainForm::acStopExecute()
{
    if (running_ && engine_)
        engine_->RequestStop();
}

void TMainForm::ShowProgress(bool now)
{
    // Ten updates a second are enough for the eye; each one repaints the status bar, which would otherwise
    // cost a fast run more than its exchanges.
    if (!progressDirty_ || (!now && progressShown_.isValid() && progressShown_.elapsed() < ProgressIntervalMs))
        return;
    progressShown_.start();
    progressDirty_ = false;
    dxStatusBar1->Panel(2)->setText(QStringLiteral(" Line %1 of %2").arg(progressLine_).arg(progressTotal_));
}

void TMainForm::RunScript(int n)
{
    // The engine is not re-entered: a start while a run is in progress is ignored.
    if (running_ || !engine_)
        return;
    TBusyCursor busy;
    cxPageControl1->setCurrentWidget(cxTabSheetScripts);
    RichView_Log->Clear();
    dxStatusBar1->SetPanelColour(2, OutcomeColour(this, false));
    if (n > 0 && !model_->LocateId(n))
        return;

    std::vector<std::string> lines;
    if (SingleMode()) {
        QByteArray bytes;
        if (!ReadScriptFileBytes(cxButtonEdit2->text(), bytes))
            return;
        lines = SplitScriptLines(ScriptBytesForRun(bytes));
    } else if (const TScriptRecord* record = collection_.Table().Current()) {
        // The stored script runs, not what the editor holds unsaved.
        lines = SplitScriptLines(record->script);
    }

    running_ = true;
    engine_->ClearStopRequest();
    const bool applyWasEnabled = cxButton_Apply->isEnabled();
    cxButton_Apply->setEnabled(false);
    UpdateActions();
    TRunOutcome outcome;
    QString failure;
    try {
        TScriptRun run(*engine_);
        outcome = run.Run(lines, SelectedReaderName(), [this](int line, int total) {
            progressLine_ = line;
            progressTotal_ = total;
            progressDirty_ = true;
            if (OnRunLine)
                OnRunLine(line, total);
        });
    } catch (const std::exception& e) {
        failure = QString::fromLocal8Bit(e.what());
        outcome.Completed = false;
    } catch (...) {
        failure = "An unexpected error ended the run.";
        outcome.Completed = false;
    }
    engine_->ClearStopRequest();
    running_ = false;
    ShowProgress(true);
    if (!outcome.Completed)
        dxStatusBar1->SetPanelColour(2, OutcomeColour(this, true));
    if (outcome.Stopped && outcome.StoppedAtLine > 0)
        dxStatusBar1->Panel(2)->setText(
            QStringLiteral(" Line %1 of %2").arg(outcome.StoppedAtLine).arg(outcome.LinesTotal));
    RichView_Log->Refresh();
    RichView_Log->ScrollToEnd();
    cxButton_Apply->setEnabled(applyWasEnabled);
    UpdateActions();
    if (!failure.isEmpty())
        ShowError(this, failure, "Error");
    if (closeAfterRun_) {
        closeAfterRun_ = false;
        QTimer::singleShot(0, this, &QWidget::close);
    }
}

// --- The log ------------------------------------------------------------------------------------

void TMainForm::ShowFindBar()
{
    FindBar->show();
    if (RichView_Log->HasSelection() && !RichView_Log->SelectedText().contains(QLatin1Char('\n')))
        FindEdit->setText(RichView_Log->SelectedText());
    FindEdit->setFocus();
    FindEdit->selectAll();
}

void TMainForm::FindInLog(bool backward)
{
    if (FindEdit->text().isEmpty())
        return;
    const bool found = RichView_Log->Find(FindEdit->text(), backward);
    FindStatus->setText(found ? QString() : QStringLiteral("Not found"));
}

void TMainForm::SaveLogAs()
{
    const QString path = AskSaveFileName(this, "Save log as", "Log files (*.log);;Text files (*.txt);;All files (*)");
    if (path.isEmpty())
        return;
    QString error;
    if (!RichView_Log->SaveToFile(path, error))
        ShowError(this, QStringLiteral("Cannot write %1: %2").arg(path, error), "Error");
}

} // namespace quillon::ui
