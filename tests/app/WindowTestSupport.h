// What the window tests share: a scratch folder with the window's files, an in-memory card the test keeps hold
// of while the window's engine uses it, and a started window.
#pragma once

#include "Dialogs.h"
#include "Main_U.h"
#include "ManualClock.h"
#include "MemoryCard.h"

#include <QApplication>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include <memory>

namespace quillon::test {

/// The seam forwarded to a card the test owns, so that it outlives every engine built on it.
class TSharedCard final : public TPcscApi
{
public:
    explicit TSharedCard(std::shared_ptr<TMemoryCard> card) : card_(std::move(card)) {}
    int32_t EstablishContext(uint32_t scope, uint32_t& context) override
    {
        ++Established;
        return card_->EstablishContext(scope, context);
    }
    int32_t ReleaseContext(uint32_t context) override { return card_->ReleaseContext(context); }
    int32_t ListReaders(uint32_t context, char* names, uint32_t& length) override
    {
        return card_->ListReaders(context, names, length);
    }
    int32_t Connect(uint32_t context, const char* reader, uint32_t shareMode, uint32_t preferred, uint32_t& card,
                    uint32_t& protocol) override
    {
        return card_->Connect(context, reader, shareMode, preferred, card, protocol);
    }
    int32_t State(uint32_t card, uint32_t& state, uint32_t& protocol, uint8_t* atr, uint32_t& atrLength) override
    {
        return card_->State(card, state, protocol, atr, atrLength);
    }
    int32_t Transmit(uint32_t card, uint32_t protocol, const uint8_t* command, uint32_t length, uint8_t* response,
                     uint32_t& responseLength) override
    {
        return card_->Transmit(card, protocol, command, length, response, responseLength);
    }
    int32_t Disconnect(uint32_t card, uint32_t disposition) override { return card_->Disconnect(card, disposition); }

    static inline int Established = 0;

private:
    std::shared_ptr<TMemoryCard> card_;
};

inline void WriteBytes(const QString& path, const QByteArray& bytes)
{
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(bytes);
}

inline QByteArray ReadBytes(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

} // namespace quillon::test
