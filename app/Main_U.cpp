// The main window: make-up, start-up, settings, resizing, keys and close.
#include "Main_U.h"

#include "Dialogs.h"
#include "LogPanel.h"
#include "LogView.h"
#include "ReaderPage.h"
#include "RunController.h"
#include "ScriptsPage.h"
#include "Theme.h"
#include "Widgets.h"

#include <QApplication>
#include <QCheckBox>
#include <QCloseEvent>
#include <QDesktopServices>
#include <QGridLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QPushButton>
#include <QRadioButton>
#include <QScreen>
#include <QSplitter>
#include <QStyle>
#include <QTabWidget>
#include <QUrl>
#include <QVBoxLayout>

#include <algorithm>

namespace quillon::ui {
namespace {

constexpr int HeaderHeight = 64;
constexpr int HeaderMargin = 6;
constexpr int RowGap = 4;
// Narrower than this, the collection box would show next to nothing: the labels then take a row of their own.
constexpr int MinCollectionBoxWidth = 180;
constexpr const char* MakerUrl = "https://www.veltrane.com/";

QString Latin1(const std::string& text)
{
    return QString::fromLocal8Bit(text.c_str());
}

void SetTextColour(QWidget* widget, const QColor& colour)
{
    QPalette palette = widget->palette();
    palette.setColor(QPalette::WindowText, colour);
    widget->setPalette(palette);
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

} // namespace

// The run controller is made before BuildWindow because the pages take it by reference and the
// window connects to its signals there. FormCreate comes last, since it fills widgets that must
// already exist. An empty ComputerName in the options falls back to LocalComputerName().
TMainForm::TMainForm(TStartOptions options, QWidget* parent)
    : QMainWindow(parent), options_(std::move(options)),
      computerName_(options_.ComputerName.empty() ? LocalComputerName() : options_.ComputerName)
{
    setObjectName("MainForm");
    setWindowTitle("Quillon");
    controller_ = new TRunController(log_, this);
    BuildWindow();
    // Panel 4 exists only once BuildStatusBar has run inside BuildWindow.
    dxStatusBar1->Panel(4)->setText(options_.VersionText);
    FormCreate();
}

TMainForm::~TMainForm()
{
    // The pages and the log view go first, while the controller they ask and the log they paint still exist;
    // then the engine, whose last lines (a power-down) land in the kept log alone.
    delete takeCentralWidget();
    delete controller_;
}

// --- Make-up ------------------------------------------------------------------------------------

void TMainForm::BuildWindow()
{
    // The central panel stacks the header, the splitter and the status bar with no margins and no
    // spacing, so they sit edge to edge.
    auto* central = new QWidget(this);
    central->setObjectName("MainPanel");
    auto* layout = new QVBoxLayout(central);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    layout->addWidget(BuildHeader());

    // The tab pages go on top and the log below. Neither part can be dragged down to nothing.
    cxSplitter2 = new QSplitter(Qt::Vertical, central);
    cxSplitter2->setObjectName("cxSplitter2");
    cxSplitter2->setChildrenCollapsible(false);
    cxPageControl1 = new QTabWidget(cxSplitter2);
    cxPageControl1->setObjectName("cxPageControl1");
    // Panel1 is handed to the page here, so BuildHeader must have run first, as it does on the
    // line above.
    scripts_ = new TScriptsPage(*controller_, options_.Paths.CollectionFile, Panel1);
    // BuildSettingsPage creates reader_, which the connections further down and the reader source
    // lambda dereference.
    cxTabSheetSettings = BuildSettingsPage();
    cxPageControl1->addTab(scripts_, "Scripts");
    cxPageControl1->addTab(cxTabSheetSettings, "Settings");
    cxSplitter2->addWidget(cxPageControl1);
    logPanel_ = new TLogPanel(log_, cxSplitter2);
    cxSplitter2->addWidget(logPanel_);
    // When the window grows or shrinks, the log takes the difference in height and the pages keep
    // theirs.
    cxSplitter2->setStretchFactor(0, 0);
    cxSplitter2->setStretchFactor(1, 1);
    layout->addWidget(cxSplitter2, 1);
    // The status bar is built before the connections below, which write into its panels.
    BuildStatusBar(central);
    layout->addWidget(dxStatusBar1);
    setCentralWidget(central);

    // The keys of the page's actions work whichever page is in front.
    addActions(scripts_->Actions());
    // The scripts page asks for the reader name when it needs it, not once now, so it always gets
    // the reader page's current choice.
    scripts_->SetReaderSource([this] { return reader_->SelectedReader(); });
    // While the script editor has the focus, Close stops being the default button, so Enter
    // reaches the editor. keyPressEvent reads isDefault() for the same reason.
    connect(scripts_, &TScriptsPage::EditorFocusChanged, this,
            [this](bool focused) { cxButton_Close->setDefault(!focused); });
    connect(reader_, &TReaderPage::ReaderChanged, this, &TMainForm::UpdateReaderPanel);
    connect(controller_, &TRunController::RunAnnounced, this, &TMainForm::RunAnnounced);
    connect(controller_, &TRunController::Progress, this, &TMainForm::ShowProgress);
    connect(controller_, &TRunController::Finished, this, &TMainForm::RunFinished);
    connect(controller_, &TRunController::SessionChanged, this, &TMainForm::ShowSession);
    // A pause shows its line in panel 2 and scrolls the log to its end.
    connect(controller_, &TRunController::Paused, this, [this](int line) {
        dxStatusBar1->Panel(2)->setText(QStringLiteral(" Paused at line %1").arg(line));
        logPanel_->ShowEnd();
    });
    // A selection run keeps the log, and with it the colour of the run before; its own colour starts afresh.
    connect(controller_, &TRunController::StateChanged, this, [this](TRunState state) {
        if (state == TRunState::Running)
            dxStatusBar1->SetPanelColour(2, theme::Colour(theme::TColour::RunOk, dxStatusBar1->palette()));
    });
    // A reader service's reason takes panel 3. Clearing showsRunReason_ marks it as not a run's
    // reason, so RunAnnounced leaves it and RunFinished does not overwrite it while it is shown.
    connect(controller_, &TRunController::ServiceProblem, this, [this](const QString& reason) {
        dxStatusBar1->Panel(3)->setText(reason);
        dxStatusBar1->Panel(3)->setToolTip(reason);
        showsRunReason_ = false;
    });
    // Queued, so close() runs from the event loop after the controller's emitting code has
    // returned. closeEvent then asks RequestClose again.
    connect(controller_, &TRunController::CloseReady, this, &QWidget::close, Qt::QueuedConnection);
    // The watched reader's card state goes to panel 5, through ShowCardState.
    connect(&controller_->ReaderWatch(), &TReaderWatch::StateChanged, this, &TMainForm::ShowCardState);
    // True shows the prompt in panel 2; false empties the panel.
    connect(controller_, &TRunController::WaitingForCard, this, [this](bool waiting) {
        dxStatusBar1->Panel(2)->setText(waiting ? QStringLiteral(" Insert a card") : QString());
    });
}

QWidget* TMainForm::BuildHeader()
{
    // The fixed height is only the starting value: LayoutHeader raises it when the labels need a
    // row of their own.
    Panel1 = new QFrame(this);
    Panel1->setObjectName("Panel1");
    Panel1->setFixedHeight(HeaderHeight);
    Panel1->setFrameShape(QFrame::StyledPanel);

    Image1 = new QLabel(Panel1);
    Image1->setObjectName("Image1");
    // With no window icon, a standard style icon is used instead, at the same 40 by 40 size.
    Image1->setPixmap(windowIcon().isNull() ? style()->standardIcon(QStyle::SP_DriveHDIcon).pixmap(40, 40)
                                            : windowIcon().pixmap(40, 40));
    // The picture spans x 10 to 50, and LayoutHeader starts the radio buttons at x 60, to the
    // right of it.
    Image1->setGeometry(10, 12, 40, 40);

    cxButton_Close = new QPushButton("&Close", Panel1);
    cxButton_Close->setObjectName("cxButton_Close");
    // As the default button, Close also takes Enter, through keyPressEvent, until the script
    // editor takes the focus.
    cxButton_Close->setDefault(true);
    connect(cxButton_Close, &QPushButton::clicked, this, &QWidget::close);

    Label4 = new QLabel("APDU scripts with response checking", Panel1);
    Label4->setObjectName("Label4");
    Label6 = new QLabel("Veltrane", Panel1);
    Label6->setObjectName("Label6");
    Label6->setCursor(Qt::PointingHandCursor);
    Label6->setToolTip("Visit the maker's web site");
    // adjustSize gives each label the width of its text, which LayoutHeader uses to line them up
    // from the right edge.
    for (QLabel* label : {Label4, Label6}) {
        SetTextColour(label, theme::Colour(theme::TColour::Muted, label->palette()));
        label->adjustSize();
    }
    // The filter makes Label6 behave as a link (see eventFilter).
    Label6->installEventFilter(this);
    return Panel1;
}

QWidget* TMainForm::BuildSettingsPage()
{
    auto* page = new QWidget;
    page->setObjectName("cxTabSheet2");
    // cxPageControl2 is in no layout: LayoutSettingsPage places it by hand on every resize of the
    // window or of the page.
    cxPageControl2 = new QTabWidget(page);
    cxPageControl2->setObjectName("cxPageControl2");
    // reader_ is created here, inside the settings page, before BuildWindow connects to it.
    reader_ = new TReaderPage(*controller_);
    cxPageControl2->addTab(reader_, "Card Reader");
    cxPageControl2->addTab(BuildOptionsPage(), "Options");
    // The filter re-runs LayoutSettingsPage whenever this page is resized.
    page->installEventFilter(this);
    return page;
}

QWidget* TMainForm::BuildOptionsPage()
{
    auto* page = new QWidget;
    page->setObjectName("cxTabSheet4");
    auto* grid = new QGridLayout(page);
    // These boxes only show fixed values. Of the options page, the window reads only ExitByEscape
    // and Explain.
    grid->addWidget(FixedCheckBox("cxCheckBox1", "Exit on Successfull script execution", false, page), 0, 0, 1, 2);
    cxCheckBox_ExitByEscape = FixedCheckBox("cxCheckBox_ExitByEscape", "Exit by ESC", true, page);
    grid->addWidget(cxCheckBox_ExitByEscape, 1, 0, 1, 2);
    grid->addWidget(FixedCheckBox("cxCheckBox3", "Clear log window before new script execution", true, page), 2, 0, 1,
                    2);
    grid->addWidget(FixedCheckBox("cxCheckBox2", "Log to file automatically", false, page), 3, 0);
    auto* logFile = new TButtonEdit(page);
    logFile->setObjectName("cxButtonEdit1");
    logFile->setText("Quillon.log");
    // The log file name is shown but cannot be edited.
    logFile->setEnabled(false);
    grid->addWidget(logFile, 3, 1);
    grid->addWidget(
        FixedCheckBox("cxCheckBox5", "Disable APDU logs for long script (> 500 lines) until finished", true, page), 4,
        0, 1, 2);
    cxCheckBox_Explain = new QCheckBox("Explain answers", page);
    cxCheckBox_Explain->setObjectName("cxCheckBox_Explain");
    cxCheckBox_Explain->setToolTip("Status-word meanings, TLV trees, the ATR taken apart and why a line failed");
    cxCheckBox_Explain->setChecked(true);
    // Toggling passes the choice to the controller at once. ReadSettings also sets it directly,
    // because setChecked with an unchanged value emits no toggled.
    connect(cxCheckBox_Explain, &QCheckBox::toggled, controller_, &TRunController::SetExplaining);
    grid->addWidget(cxCheckBox_Explain, 5, 0, 1, 2);
    // The empty row 6 takes the spare height so the rows stay at the top, and column 1 takes the
    // spare width for the file box.
    grid->setRowStretch(6, 1);
    grid->setColumnStretch(1, 1);
    return page;
}

void TMainForm::BuildStatusBar(QWidget* parent)
{
    dxStatusBar1 = new TStatusBar(parent);
    dxStatusBar1->setObjectName("dxStatusBar1");
    QFont small = dxStatusBar1->Panel(4)->font();
    // The version panel's font is scaled to 85%, with a floor of 6 points. For example, 9 pt gives
    // 7.65 pt and 6.5 pt gives 6 pt. A font set in pixels reports -1 points and also ends at 6.
    small.setPointSizeF(std::max(6.0, small.pointSizeF() * 0.85));
    dxStatusBar1->Panel(4)->setFont(small);
    const QPalette palette = dxStatusBar1->palette();
    // Starting colours: panels 4 and 1 are muted, and panel 2 (the run line) is in the run-ok
    // colour.
    dxStatusBar1->SetPanelColour(4, theme::Colour(theme::TColour::Muted, palette));
    dxStatusBar1->SetPanelColour(1, theme::Colour(theme::TColour::Muted, palette));
    dxStatusBar1->SetPanelColour(2, theme::Colour(theme::TColour::RunOk, palette));
    // A double-click on the reader name panel lists the readers again.
    connect(dxStatusBar1, &TStatusBar::Panel1DoubleClicked, this, &TMainForm::dxStatusBar1Panels1DblClick);
}

// --- Start-up and settings ----------------------------------------------------------------------

void TMainForm::FormCreate()
{
    // The collection is loaded before the settings so that scripts_->Load has something to apply
    // them to. CreateEngine needs loaded_.ReaderIdx, which exists only after ReadSettings.
    cxPageControl1->setCurrentWidget(scripts_);
    cxPageControl2->setCurrentIndex(0);
    scripts_->LoadCollection();
    ReadSettings();
    scripts_->ShowCurrent();
    reader_->CreateEngine(loaded_.ReaderIdx);
    // Loading the settings set the reader page's texts, and their textChanged signals enabled
    // Apply. CreateEngine has just applied those same values, so Apply is switched off again.
    reader_->SettleApply();
}

void TMainForm::ReadSettings()
{
    const QScreen* screen = QGuiApplication::primaryScreen();
    // Without a primary screen, 1024 by 768 is passed to the settings reader instead.
    const QSize screenSize = screen != nullptr ? screen->geometry().size() : QSize(1024, 768);
    std::string error;
    // On a read failure only a warning is shown. The window goes on with loaded_ as the read left
    // it.
    if (!ReadWindowSettings(options_.Paths.SettingsFile, computerName_, screenSize.width(), screenSize.height(),
                            loaded_, error))
        ShowWarning(this, Latin1(error) + "\n\nThe default settings apply.", "Settings");
    move(loaded_.Left, loaded_.Top);
    resize(loaded_.Width, loaded_.Height);
    // The pages get PanelTop and the log gets the rest of the window height, at least 1. For
    // example, Height 600 and PanelTop 250 give {250, 350}, and PanelTop 700 gives {700, 1}.
    cxSplitter2->setSizes({loaded_.PanelTop, std::max(1, loaded_.Height - loaded_.PanelTop)});
    // In the order of the file: the reader keys come before the script keys.
    reader_->Load(loaded_);
    scripts_->Load(loaded_);
    cxCheckBox_Explain->setChecked(loaded_.ExplainAnswers);
    controller_->SetExplaining(loaded_.ExplainAnswers);
}

TWindowSettingsValues TMainForm::CurrentSettings() const
{
    // The copy starts from the values read at start, so any field the window does not edit is
    // written back unchanged.
    TWindowSettingsValues values = loaded_;
    values.Left = pos().x();
    values.Top = pos().y();
    values.Width = width();
    values.Height = height();
    // Sizes of panels that were never laid out are the ones read at start.
    if (isVisible())
        values.PanelTop = cxPageControl1->height();
    reader_->Store(values);
    // The scripts page gets the same visibility flag that decides PanelTop above.
    scripts_->Store(values, isVisible());
    values.ExplainAnswers = cxCheckBox_Explain->isChecked();
    return values;
}

bool TMainForm::ImportScriptFile(const std::string& path)
{
    return scripts_->ImportScriptFile(path);
}

// --- Close --------------------------------------------------------------------------------------

void TMainForm::closeEvent(QCloseEvent* event)
{
    // The engine is under a running line: the run stops, and the window closes once its closing steps are done.
    if (!controller_->RequestClose() || !SaveOnClose()) {
        event->ignore();
        return;
    }
    event->accept();
}

bool TMainForm::SaveOnClose()
{
    // A failed collection save cancels the close. A failed settings write below only warns, and
    // the close goes on.
    if (!scripts_->SaveCollection())
        return false;
    std::string error;
    if (!WriteWindowSettings(options_.Paths.SettingsFile, computerName_, CurrentSettings(), error))
        ShowWarning(this, Latin1(error) + "\n\nThe window's settings were not saved.", "Settings");
    return true;
}

// --- Resizing -----------------------------------------------------------------------------------

void TMainForm::resizeEvent(QResizeEvent* event)
{
    // Neither the header nor the settings page uses a layout, so every resize places them again.
    QMainWindow::resizeEvent(event);
    LayoutHeader();
    LayoutSettingsPage();
}

void TMainForm::LayoutHeader()
{
    const int w = width();
    // The sizes are taken again each time, because the maker label's font changes on hover.
    Label6->adjustSize();
    Label4->adjustSize();
    const QSize close = cxButton_Close->sizeHint();
    cxButton_Close->setGeometry(w - close.width() - 10, HeaderMargin, close.width(), close.height());
    QRadioButton* single = scripts_->SingleButton();
    QRadioButton* collection = scripts_->CollectionButton();
    const int radioWidth = std::max(single->sizeHint().width(), collection->sizeHint().width());
    // Example: window 800 wide, Close hint 80 by 30, radio width 100 and row height 24. Close
    // lands at x 710, the boxes start at 168, the second row is at 34, and the file box is 532
    // wide.
    const int boxLeft = 60 + radioWidth + 8;
    const int rowHeight = scripts_->FileBox()->sizeHint().height();
    const int secondRow = HeaderMargin + rowHeight + RowGap;
    single->setGeometry(60, HeaderMargin, radioWidth, rowHeight);
    collection->setGeometry(60, secondRow, radioWidth, rowHeight);
    scripts_->FileBox()->setGeometry(boxLeft, HeaderMargin, std::max(80, cxButton_Close->x() - boxLeft - 10),
                                     rowHeight);

    // The labels keep to the right edge; where they would squeeze the collection box, they move below it.
    const int makerLeft = w - Label6->width() - 50;
    const int taglineLeft = makerLeft - Label4->width() - 10;
    // Continuing with Label6 60 wide and Label4 220 wide: makerLeft is 690 and taglineLeft is 460.
    // That leaves 460 - 10 - 168 = 282 for the collection box, which is at least 180, so the
    // labels share the second row. At width 600 only 82 is left, so they take a row of their own.
    const bool ownRow = taglineLeft - 10 - boxLeft < MinCollectionBoxWidth;
    const int labelHeight = std::max(Label4->height(), Label6->height());
    int height = HeaderHeight;
    int labelTop = HeaderHeight - Label6->height() - 4;
    int collectionRight = taglineLeft - 10;
    if (ownRow) {
        // For width 600 with 16-pixel labels: labelTop is 34 + 24 + 4 = 62, the header height is
        // 82, and the collection box reaches to the right edge of Close at 590, making it 422
        // wide.
        labelTop = secondRow + rowHeight + RowGap;
        height = labelTop + labelHeight + RowGap;
        collectionRight = cxButton_Close->x() + cxButton_Close->width();
    } else {
        // For the 800 example the labels sit at 64 - 16 - 4 = 44, and the header height stays 64
        // unless taller rows push it past that.
        height = std::max(HeaderHeight, secondRow + rowHeight + HeaderMargin);
    }
    Label6->move(makerLeft, labelTop);
    Label4->move(taglineLeft, labelTop);
    scripts_->CollectionBox()->setGeometry(boxLeft, secondRow, std::max(80, collectionRight - boxLeft), rowHeight);
    // The height is set only when it changes, so a resize that keeps the header height does not
    // ask for a new layout of the window.
    if (Panel1->height() != height)
        Panel1->setFixedHeight(height);
}

void TMainForm::LayoutSettingsPage()
{
    const int w = width();
    // The card reader tabs take 70% of the window width, centred. For example, width 1000 gives
    // 700 starting at x 150. The height follows the tab sheet, less 8, and is at least 40.
    const int pageWidth = static_cast<int>(w * 0.7);
    cxPageControl2->setGeometry((w - pageWidth) / 2, 4, pageWidth, std::max(40, cxTabSheetSettings->height() - 8));
}

// --- Keys and the maker label -------------------------------------------------------------------

void TMainForm::keyPressEvent(QKeyEvent* event)
{
    // Keys no control took: Escape is the Close button's (the window's cancel button), Enter too while the
    // Close button is the default button.
    if (event->key() == Qt::Key_Escape && cxCheckBox_ExitByEscape->isChecked()) {
        cxButton_Close->click();
        return;
    }
    // Enter closes only while Close is the default button, which is false while the script editor
    // has the focus.
    if ((event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) && cxButton_Close->isDefault()) {
        cxButton_Close->click();
        return;
    }
    QMainWindow::keyPressEvent(event);
}

bool TMainForm::eventFilter(QObject* watched, QEvent* event)
{
    // Hovering underlines the maker label and gives it the link colour; leaving restores the muted
    // colour. A release of any mouse button on it opens the maker's page.
    if (watched == Label6) {
        if (event->type() == QEvent::Enter || event->type() == QEvent::Leave) {
            const bool inside = event->type() == QEvent::Enter;
            QFont font = Label6->font();
            font.setUnderline(inside);
            Label6->setFont(font);
            SetTextColour(Label6, theme::Colour(inside ? theme::TColour::Link : theme::TColour::Muted, palette()));
        } else if (event->type() == QEvent::MouseButtonRelease) {
            QDesktopServices::openUrl(QUrl(QString::fromLatin1(MakerUrl)));
        }
    }
    if (watched == cxTabSheetSettings && event->type() == QEvent::Resize)
        LayoutSettingsPage();
    // Events are always passed on: the filter never consumes one.
    return QMainWindow::eventFilter(watched, event);
}

// --- Reader panel and runs in the status bar ----------------------------------------------------

void TMainForm::UpdateReaderPanel(const QString& name)
{
    QLabel* panel = dxStatusBar1->Panel(1);
    panel->setText(name);
    // The panel is as wide as its text plus 10 pixels, and its colour goes back to muted.
    panel->setFixedWidth(panel->fontMetrics().horizontalAdvance(name) + 10);
    dxStatusBar1->SetPanelColour(1, theme::Colour(theme::TColour::Muted, panel->palette()));
}

void TMainForm::dxStatusBar1Panels1DblClick()
{
    // Relisting happens only between runs, and only once an engine exists. It brings up the Card
    // Reader tab so the user sees the list that is refreshed.
    if (!controller_->Idle() || controller_->Engine() == nullptr)
        return;
    cxPageControl1->setCurrentWidget(cxTabSheetSettings);
    cxPageControl2->setCurrentIndex(0);
    reader_->ListAgain();
}

void TMainForm::RunAnnounced()
{
    // A new run brings the scripts page to the front, clears the log and resets the line panel's
    // colour. Panel 3 is emptied only when it holds a run's own reason.
    cxPageControl1->setCurrentWidget(scripts_);
    logPanel_->Clear();
    dxStatusBar1->SetPanelColour(2, theme::Colour(theme::TColour::RunOk, dxStatusBar1->palette()));
    if (showsRunReason_) {
        dxStatusBar1->Panel(3)->clear();
        dxStatusBar1->Panel(3)->setToolTip(QString());
        showsRunReason_ = false;
    }
}

void TMainForm::ShowProgress(int line, int total)
{
    dxStatusBar1->Panel(2)->setText(QStringLiteral(" Line %1 of %2").arg(line).arg(total));
}

void TMainForm::RunFinished(const TRunOutcome& outcome, const QString& failure)
{
    // Any run that did not complete turns the line panel to the failed colour.
    if (!outcome.Completed)
        dxStatusBar1->SetPanelColour(2, theme::Colour(theme::TColour::RunFailed, dxStatusBar1->palette()));
    if (outcome.Stopped && outcome.StoppedAtLine > 0)
        ShowProgress(outcome.StoppedAtLine, outcome.LinesTotal);
    // Why the run failed, in the stretching panel beside the line; a reason of the reader service there stays, since
    // it is the cause. The panel's small minimum keeps a long reason from widening the window; the tip has it all.
    QLabel* reasonPanel = dxStatusBar1->Panel(3);
    // A reason is written only for a run that ended by itself and has a reason with a line, and
    // only when panel 3 is empty or already holds a run's reason.
    if (!outcome.Stopped && !outcome.Reason.Empty() && outcome.ReasonLine > 0 &&
        (reasonPanel->text().isEmpty() || showsRunReason_)) {
        const QString why =
            QStringLiteral("Line %1: %2").arg(outcome.ReasonLine).arg(QString::fromStdString(outcome.Reason.Text));
        reasonPanel->setText(why);
        reasonPanel->setToolTip(why);
        showsRunReason_ = true;
    }
    // The log is scrolled to its end before any error box appears.
    logPanel_->ShowEnd();
    if (!failure.isEmpty())
        ShowError(this, failure, "Error");
}

void TMainForm::ShowCardState(TCardState state, const QString& atr)
{
    QLabel* panel = dxStatusBar1->Panel(5);
    // The card this window's own run holds is the one in the reader, not another program's.
    if (state == TCardState::InUse && controller_->Engine() != nullptr && controller_->Engine()->CardConnected())
        state = TCardState::Present;
    const QString text = CardStateText(state);
    panel->setText(text);
    // Back to the narrow end panel it is while nothing is known.
    panel->setFixedWidth(text.isEmpty() ? 16 : panel->fontMetrics().horizontalAdvance(text) + 10);
    // The tip carries the ATR only when one was given; otherwise it is cleared.
    panel->setToolTip(atr.isEmpty() ? QString() : QStringLiteral("ATR ") + atr);
    dxStatusBar1->SetPanelColour(
        5,
        theme::Colour(state == TCardState::Present ? theme::TColour::RunOk : theme::TColour::Muted, panel->palette()));
}

void TMainForm::ShowSession()
{
    QLabel* panel = dxStatusBar1->Panel(0);
    QString text;
    // The panel reads "Session", with the controller's channel text when there is one, and stays
    // empty while no session is open.
    if (controller_->SessionOpen()) {
        const QString channel = controller_->ChannelText();
        text = channel.isEmpty() ? QStringLiteral("Session") : QStringLiteral("Session, ") + channel;
    }
    panel->setText(text);
    // Back to the narrow spacer it is when no session is open.
    panel->setFixedWidth(text.isEmpty() ? 8 : panel->fontMetrics().horizontalAdvance(text) + 10);
    // The session's closing lines (the power-off) are the log's last.
    logPanel_->ShowEnd();
}

} // namespace quillon::ui
