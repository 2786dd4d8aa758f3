// The "Card Reader" page: a local reader or a reader service (address, port, optionally TLS with its files),
// Apply to build a new engine, and the reader box. New reader options go into the grid as rows and into Load/Store as
// fields.
#pragma once

#include "RemoteTls.h"
#include "WindowSettings.h"

#include <QWidget>

#include <memory>
#include <string>

class QCheckBox;
class QComboBox;
class QGridLayout;
class QLabel;
class QLineEdit;
class QPushButton;
class QRadioButton;

namespace quillon::ui {

class TComboReaderBox;
class TRunController;
enum class TRunState;

class TReaderPage final : public QWidget
{
    Q_OBJECT
public:
    TReaderPage(TRunController& controller, QWidget* parent = nullptr);
    ~TReaderPage() override;

    /// Puts the stored choices into the controls, as if typed (Apply becomes available).
    void Load(const TWindowSettingsValues& values);
    /// The controls' state into the values the window writes at close.
    void Store(TWindowSettingsValues& values) const;

    /// Builds a new engine from the controls' state and selects `index` in the new listing (the first reader
    /// for -1).
    void CreateEngine(int index);
    /// Apply: the engine from the current choices; says so when the service could not be reached.
    void Apply();
    /// Apply unavailable until a choice changes (after the start-up's own changes).
    void SettleApply();
    /// Lists the readers again on the current engine, keeping the selection.
    void ListAgain();
    /// The selected reader's name as the engine listed it; the user's choice while that reader is unplugged.
    std::string SelectedReader() const;
    /// Lists the readers again after one was plugged in or out, or the service came back, keeping the user's choice
    /// by its name; while a run goes on, when it has ended.
    void FollowReaders();

signals:
    /// The reader box's selection changed; `name` is its text.
    void ReaderChanged(const QString& name);

private:
    void ReaderKindChanged();
    TRemoteTlsOptions TlsChoice() const;
    /// A changed choice makes Apply available, at once or when the run in progress has ended.
    void OfferApply();
    void RunStateChanged(TRunState state);
    /// The reader box's selection changed: a reader selected is the user's choice from now on.
    void SelectionChanged(int index);

    TRunController& controller_;
    std::unique_ptr<TComboReaderBox> readerBox_;
    bool applyBeforeRun_ = false;
    bool followAfterRun_ = false;
    std::string chosen_;
    QGridLayout* grid_ = nullptr;
    QRadioButton* cxRadioButton1 = nullptr;
    QRadioButton* cxRadioButton_RemoteReader = nullptr;
    QLineEdit* cxTextEdit_ReaderIP = nullptr;
    QLineEdit* cxTextEdit_ReaderPort = nullptr;
    QPushButton* cxButton_Apply = nullptr;
    QCheckBox* cxCheckBox_Tls = nullptr;
    QLineEdit* cxTextEdit_TlsCA = nullptr;
    QLineEdit* cxTextEdit_TlsCert = nullptr;
    QLineEdit* cxTextEdit_TlsKey = nullptr;
    QLabel* Label_Failed = nullptr;
    QComboBox* cxComboBox_Reader = nullptr;
};

} // namespace quillon::ui
