// The secure messaging of one card session: what an open secure channel does to each command on its way to the
// card and to each answer on its way back, on bytes. SCP02 keeps a C-MAC chain, SCP03 its session keys, counter,
// chaining value and level; with neither, commands go out as written.
#pragma once

#include "ScpComputations.h"

#include <cstdint>
#include <memory>
#include <span>
#include <string>

namespace quillon {

/// Where a command is going, as far as the wrapping cares.
struct TWrapContext
{
    /// T=0: a GET RESPONSE fetches the answer of the command before it and belongs to the transport.
    bool T0 = false;
    /// The SCP02 C-MAC key (S-MAC), 16 bytes; read by SCP02 only.
    std::span<const std::uint8_t> Scp02MacKey;
    /// The card takes extended lengths: a short command whose wrapped Lc passes 255 may go out extended.
    bool CardTakesExtended = false;
};

/// What Wrap did with a command.
enum class EWrap
{
    AsWritten, ///< nothing to do: the command goes out unchanged
    Wrapped,   ///< `wrapped` holds the command to send
    Malformed, ///< not a command the channel can take apart (shorter than a header); nothing moved
    Refused    ///< the channel cannot carry this command (its data too long, its lengths wrong); nothing moved
};

class TSecureMessaging
{
public:
    // --- SCP02 ------------------------------------------------------------------------------------

    /// Above 0, every command except EXTERNAL AUTHENTICATE goes out with a C-MAC.
    std::int32_t Scp02Level() const { return scp02Level_; }
    void SetScp02Level(std::int32_t level) { scp02Level_ = level; }
    /// The last C-MAC, chaining value of the next one; empty before the first.
    const TBytes& Scp02Chain() const { return scp02Chain_; }
    void SetScp02Chain(TBytes chain) { scp02Chain_ = std::move(chain); }

    // --- SCP03 ------------------------------------------------------------------------------------

    /// From the next command on, commands are wrapped and answers unwrapped as the session's level says. An SCP02
    /// level still in force ends, so that no command is wrapped twice.
    void BeginScp03(const TScp03Messaging& session);
    void EndScp03() { scp03_.reset(); }
    /// The level of the SCP03 session that wraps commands; 0 when none does.
    std::uint8_t Scp03Level() const { return scp03_ ? scp03_->Level : 0; }
    const TScp03Messaging* Scp03() const { return scp03_.get(); }

    // --- Commands and answers ---------------------------------------------------------------------

    /// Wraps `command` as the channel in force asks, into `wrapped`. EXTERNAL AUTHENTICATE carries the MAC its
    /// procedure computed and goes out as written.
    EWrap Wrap(std::span<const std::uint8_t> command, const TWrapContext& context, TBytes& wrapped,
               std::string& reason);
    /// Whether the answer of the command last handed to Wrap is to go through Unwrap.
    bool UnwrapsAnswer() const { return unwrapNext_; }
    /// The data field of the last command that SCP03 wrapped, before encryption.
    const TBytes& PlainData() const { return plainData_; }

    /// Checks and removes what the channel added to an answer (data then SW1 SW2); false with `reason` when the
    /// answer cannot be trusted. `plain` then holds the answer as received.
    bool Unwrap(std::span<const std::uint8_t> answer, TBytes& plain, std::string& reason) const;

private:
    EWrap WrapScp02(std::span<const std::uint8_t> command, const TWrapContext& context, TBytes& wrapped,
                    std::string& reason);

    std::int32_t scp02Level_ = 0;
    TBytes scp02Chain_;
    std::unique_ptr<TScp03Messaging> scp03_;
    TBytes plainData_;
    bool unwrapNext_ = false;
};

} // namespace quillon
