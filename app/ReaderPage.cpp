// The reader page and the engine it asks the run controller for.
#include "ReaderPage.h"

#include "RunController.h"
#include "Theme.h"
#include "Widgets.h"

#include <QCheckBox>
#include <QComboBox>
#include <QFrame>
#include <QGridLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QSignalBlocker>

#include <algorithm>

namespace quillon::ui {
namespace {

// A local engine does not use them; they only fill the engine's remote fields.
constexpr const char* LocalHost = "127.0.0.1";
constexpr const char* LocalPort = "1234";

// The local 8-bit encoding, which Text reverses, so addresses and file names keep their bytes
// between Store and Load.
std::string Bytes(const QString& text)
{
    return text.toLocal8Bit().toStdString();
}

QString Text(const std::string& bytes)
{
    return QString::fromLocal8Bit(bytes.c_str());
}

} // namespace

// The page starts in the local reader state: address, port, TLS and Apply are disabled. The
// default settings give the starting address and port until Load replaces them.
TReaderPage::TReaderPage(TRunController& controller, QWidget* parent) : QWidget(parent), controller_(controller)
{
    setObjectName("cxTabSheet3");
    const TWindowSettingsValues defaults;
    grid_ = new QGridLayout(this);
    cxRadioButton1 = new QRadioButton("Local Reader", this);
    cxRadioButton1->setObjectName("cxRadioButton1");
    cxRadioButton1->setChecked(true);
    cxRadioButton_RemoteReader = new QRadioButton("Remote Reader", this);
    cxRadioButton_RemoteReader->setObjectName("cxRadioButton_RemoteReader");
    cxTextEdit_ReaderIP = new QLineEdit(Text(defaults.RemoteIP), this);
    cxTextEdit_ReaderIP->setObjectName("cxTextEdit_ReaderIP");
    cxTextEdit_ReaderIP->setEnabled(false);
    cxTextEdit_ReaderPort = new QLineEdit(Text(defaults.RemotePort), this);
    cxTextEdit_ReaderPort->setObjectName("cxTextEdit_ReaderPort");
    cxTextEdit_ReaderPort->setEnabled(false);
    cxTextEdit_ReaderPort->setMaximumWidth(80);
    cxButton_Apply = new QPushButton("&Apply", this);
    cxButton_Apply->setObjectName("cxButton_Apply");
    cxButton_Apply->setEnabled(false);
    cxCheckBox_Tls = new QCheckBox("TLS", this);
    cxCheckBox_Tls->setObjectName("cxCheckBox_Tls");
    cxCheckBox_Tls->setToolTip("Connect to the reader service through TLS (a tls:// service of dunmere)");
    cxCheckBox_Tls->setEnabled(false);
    // The three TLS file boxes start disabled. ReaderKindChanged enables them only for a remote
    // reader with TLS ticked.
    const auto fileBox = [this](const char* name, const char* placeholder) {
        auto* box = new QLineEdit(this);
        box->setObjectName(name);
        box->setPlaceholderText(placeholder);
        box->setEnabled(false);
        return box;
    };
    cxTextEdit_TlsCA = fileBox("cxTextEdit_TlsCA", "empty: the system's trust store");
    cxTextEdit_TlsCert = fileBox("cxTextEdit_TlsCert", "when the service asks for one");
    cxTextEdit_TlsKey = fileBox("cxTextEdit_TlsKey", "the key of that certificate");
    // The failure line stays hidden until Apply finds that the remote service gave no reply.
    Label_Failed = new QLabel("Connect to remote service Failed...", this);
    Label_Failed->setObjectName("Label_Failed");
    {
        QPalette palette = Label_Failed->palette();
        palette.setColor(QPalette::WindowText, theme::Colour(theme::TColour::RunFailed, palette));
        Label_Failed->setPalette(palette);
    }
    Label_Failed->hide();
    auto* bevel = new QFrame(this);
    bevel->setObjectName("Bevel1");
    bevel->setFrameShape(QFrame::HLine);
    bevel->setFrameShadow(QFrame::Sunken);
    auto* label5 = new QLabel("Reader Name", this);
    label5->setObjectName("Label5");
    cxComboBox_Reader = new QComboBox(this);
    cxComboBox_Reader->setObjectName("cxComboBox_Reader");
    cxComboBox_Reader->setEditable(false);
    // The controller fills the combo box through this wrapper, in CreateEngine and ListReaders.
    readerBox_ = std::make_unique<TComboReaderBox>(cxComboBox_Reader);

    grid_->addWidget(cxRadioButton1, 0, 0, 1, 3);
    grid_->addWidget(cxRadioButton_RemoteReader, 1, 0);
    grid_->addWidget(cxTextEdit_ReaderIP, 1, 1);
    grid_->addWidget(cxTextEdit_ReaderPort, 1, 2);
    grid_->addWidget(cxButton_Apply, 1, 3);
    grid_->addWidget(cxCheckBox_Tls, 2, 1, 1, 3);
    // The TLS file rows take rows 3 to 5. The failure line then goes to row 6, the bevel to 7 and
    // the reader row to 8, and row 9 takes the spare height.
    int row = 3;
    for (const auto& [label, box] : {std::pair{"CA file", cxTextEdit_TlsCA},
                                     {"Certificate file", cxTextEdit_TlsCert},
                                     {"Key file", cxTextEdit_TlsKey}}) {
        auto* caption = new QLabel(label, this);
        caption->setBuddy(box);
        grid_->addWidget(caption, row, 0, Qt::AlignRight);
        grid_->addWidget(box, row++, 1, 1, 3);
    }
    grid_->addWidget(Label_Failed, row++, 1, 1, 3);
    grid_->addWidget(bevel, row++, 0, 1, 4);
    grid_->addWidget(label5, row, 0);
    grid_->addWidget(cxComboBox_Reader, row++, 1, 1, 3);
    grid_->setColumnStretch(1, 1);
    grid_->setRowStretch(row, 1);

    // Each radio button reacts only when it is switched on, so one switch of reader kind calls
    // ReaderKindChanged once, not twice.
    connect(cxRadioButton1, &QRadioButton::toggled, this, [this](bool on) {
        if (on)
            ReaderKindChanged();
    });
    connect(cxRadioButton_RemoteReader, &QRadioButton::toggled, this, [this](bool on) {
        if (on)
            ReaderKindChanged();
    });
    // Any change of the address or the port, typed or set, makes Apply available.
    connect(cxTextEdit_ReaderIP, &QLineEdit::textChanged, this, &TReaderPage::OfferApply);
    connect(cxTextEdit_ReaderPort, &QLineEdit::textChanged, this, &TReaderPage::OfferApply);
    // Ticking TLS re-decides which file boxes are enabled and offers Apply.
    connect(cxCheckBox_Tls, &QCheckBox::toggled, this, &TReaderPage::ReaderKindChanged);
    for (QLineEdit* box : {cxTextEdit_TlsCA, cxTextEdit_TlsCert, cxTextEdit_TlsKey})
        connect(box, &QLineEdit::textChanged, this, &TReaderPage::OfferApply);
    connect(cxButton_Apply, &QPushButton::clicked, this, &TReaderPage::Apply);
    connect(cxComboBox_Reader, &QComboBox::currentIndexChanged, this, &TReaderPage::SelectionChanged);
    // Run states lock and unlock Apply and the reader box (see RunStateChanged).
    connect(&controller_, &TRunController::StateChanged, this, &TReaderPage::RunStateChanged);
    // A change in the reader list, or the service coming back, relists at once or after the run.
    connect(&controller_.ReaderWatch(), &TReaderWatch::ReadersChanged, this, &TReaderPage::FollowReaders);
    connect(&controller_.ReaderWatch(), &TReaderWatch::ServiceBack, this, &TReaderPage::FollowReaders);
}

TReaderPage::~TReaderPage() = default;

void TReaderPage::Load(const TWindowSettingsValues& values)
{
    // Only a remote choice is set, because the local button is already checked from construction.
    // Each setter here fires its signal, so Load ends with Apply offered.
    if (values.RemoteReader)
        cxRadioButton_RemoteReader->setChecked(true);
    cxTextEdit_ReaderIP->setText(Text(values.RemoteIP));
    cxTextEdit_ReaderPort->setText(Text(values.RemotePort));
    cxCheckBox_Tls->setChecked(values.Tls);
    cxTextEdit_TlsCA->setText(Text(values.TlsCaFile));
    cxTextEdit_TlsCert->setText(Text(values.TlsCertFile));
    cxTextEdit_TlsKey->setText(Text(values.TlsKeyFile));
}

void TReaderPage::Store(TWindowSettingsValues& values) const
{
    // The stored index is -1 when no reader is selected.
    values.ReaderIdx = cxComboBox_Reader->currentIndex();
    values.RemoteReader = cxRadioButton_RemoteReader->isChecked();
    values.RemoteIP = Bytes(cxTextEdit_ReaderIP->text());
    values.RemotePort = Bytes(cxTextEdit_ReaderPort->text());
    values.Tls = cxCheckBox_Tls->isChecked();
    values.TlsCaFile = Bytes(cxTextEdit_TlsCA->text());
    values.TlsCertFile = Bytes(cxTextEdit_TlsCert->text());
    values.TlsKeyFile = Bytes(cxTextEdit_TlsKey->text());
}

TRemoteTlsOptions TReaderPage::TlsChoice() const
{
    TRemoteTlsOptions tls;
    tls.Enabled = cxCheckBox_Tls->isChecked();
    tls.CaFile = Bytes(cxTextEdit_TlsCA->text());
    tls.CertFile = Bytes(cxTextEdit_TlsCert->text());
    tls.KeyFile = Bytes(cxTextEdit_TlsKey->text());
    return tls;
}

// Address, port and TLS are editable only for a remote reader, and the file boxes only when TLS is
// ticked as well.
void TReaderPage::ReaderKindChanged()
{
    const bool remote = cxRadioButton_RemoteReader->isChecked();
    cxTextEdit_ReaderIP->setEnabled(remote);
    cxTextEdit_ReaderPort->setEnabled(remote);
    cxCheckBox_Tls->setEnabled(remote);
    for (QLineEdit* box : {cxTextEdit_TlsCA, cxTextEdit_TlsCert, cxTextEdit_TlsKey})
        box->setEnabled(remote && cxCheckBox_Tls->isChecked());
    OfferApply();
}

void TReaderPage::OfferApply()
{
    // During a run the offer is not lost: it is recorded and shown when the run ends.
    if (controller_.Idle())
        cxButton_Apply->setEnabled(true);
    else
        applyBeforeRun_ = true;
}

void TReaderPage::CreateEngine(int index)
{
    const bool remote = cxRadioButton_RemoteReader->isChecked();
    const std::string host = remote ? Bytes(cxTextEdit_ReaderIP->text()) : LocalHost;
    const std::string port = remote ? Bytes(cxTextEdit_ReaderPort->text()) : LocalPort;
    // The box is emptied before the controller lists the new engine's readers. If the engine
    // cannot be made, the box stays empty and nothing is selected.
    cxComboBox_Reader->clear();
    // A local engine gets no TLS: the choice stays on the page for the next remote one.
    const TRemoteTlsOptions tls = remote ? TlsChoice() : TRemoteTlsOptions{};
    if (!controller_.CreateEngine(remote, host, port, tls, readerBox_.get()))
        return;
    // A saved index of -1 selects the first reader, when there is one.
    if (index == -1 && cxComboBox_Reader->count() > 0)
        index = 0;
    cxComboBox_Reader->setCurrentIndex(index);
    // Also called directly, because setting the index the box already has emits no
    // currentIndexChanged.
    SelectionChanged(cxComboBox_Reader->currentIndex());
}

void TReaderPage::Apply()
{
    if (!controller_.Idle())
        return;
    Label_Failed->hide();
    CreateEngine(cxComboBox_Reader->currentIndex());
    // A remote service that did not answer shows the failure line under the TLS rows.
    if (controller_.Engine() != nullptr && controller_.Engine()->LastResult() == pcsc::REMOTE_NO_REPLY)
        Label_Failed->show();
    cxButton_Apply->setEnabled(false);
}

void TReaderPage::SettleApply()
{
    cxButton_Apply->setEnabled(false);
    applyBeforeRun_ = false;
}

void TReaderPage::ListAgain()
{
    if (!controller_.Idle() || controller_.Engine() == nullptr)
        return;
    const int index = cxComboBox_Reader->currentIndex();
    controller_.ListReaders(readerBox_.get());
    cxComboBox_Reader->setCurrentIndex(index);
    SelectionChanged(cxComboBox_Reader->currentIndex());
    controller_.Engine()->SetReaderName(SelectedReader());
}

std::string TReaderPage::SelectedReader() const
{
    // The engine's own bytes of the name, so that a name in another encoding reaches the reader unchanged.
    const std::string listed = controller_.ReaderAt(cxComboBox_Reader->currentIndex());
    // With nothing selected, the last name chosen stands in. If the controller has no bytes for
    // the index, the box's text is used instead.
    if (cxComboBox_Reader->currentIndex() < 0)
        return chosen_;
    return listed.empty() ? Bytes(cxComboBox_Reader->currentText()) : listed;
}

void TReaderPage::SelectionChanged(int index)
{
    // chosen_ changes only on a real selection, so a reader that left the list is still remembered
    // and still named in the status bar.
    if (index >= 0)
        chosen_ = SelectedReader();
    controller_.ReaderWatch().SetReader(SelectedReader());
    emit ReaderChanged(index >= 0 ? cxComboBox_Reader->currentText() : Text(chosen_));
}

void TReaderPage::FollowReaders()
{
    // Relisting waits until the run ends and an engine exists; RunStateChanged then calls this
    // again.
    if (!controller_.Idle() || controller_.Engine() == nullptr) {
        followAfterRun_ = true;
        return;
    }
    followAfterRun_ = false;
    // The listing fills the box anew and selects its first reader: no choice of the user's, so not heard as one.
    {
        const QSignalBlocker quiet(cxComboBox_Reader);
        controller_.ListReaders(readerBox_.get());
        const auto& listed = controller_.Engine()->ReaderList();
        // The remembered reader is found again by its bytes. If it is gone, nothing is selected
        // and the status bar keeps its name.
        const auto at = std::find(listed.begin(), listed.end(), chosen_);
        cxComboBox_Reader->setCurrentIndex(at == listed.end() ? -1 : static_cast<int>(at - listed.begin()));
    }
    // With no reader ever chosen, the first listed reader is taken.
    if (chosen_.empty() && cxComboBox_Reader->count() > 0)
        cxComboBox_Reader->setCurrentIndex(0);
    controller_.Engine()->SetReaderName(SelectedReader());
    SelectionChanged(cxComboBox_Reader->currentIndex());
}

void TReaderPage::RunStateChanged(TRunState state)
{
    // While a run is in progress the engine it runs on must stay: Apply waits for the run's end.
    if (state != TRunState::Idle) {
        // Only a run's start finds Apply as the user left it; going on from a pause finds it locked.
        if (state == TRunState::Running && cxComboBox_Reader->isEnabled())
            applyBeforeRun_ = cxButton_Apply->isEnabled();
        cxButton_Apply->setEnabled(false);
        cxComboBox_Reader->setEnabled(false);
    } else {
        // When the run ends, Apply returns as it was at the run's start, or as offered during the
        // run, and a deferred relisting happens now.
        cxButton_Apply->setEnabled(applyBeforeRun_);
        cxComboBox_Reader->setEnabled(true);
        if (followAfterRun_)
            FollowReaders();
    }
}

} // namespace quillon::ui
