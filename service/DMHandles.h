// What each client of the daemon holds: the contexts and card handles one connection obtained, and the tables of
// connections that ended, kept for their grace period so that the same client can take them up again.
#pragma once

#include "PcscApi.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>

namespace quillon {

/// The handles of one connection. A handle is known here only when this connection obtained it (or took it up from
/// an earlier connection of the same client); every other handle is refused before it reaches the PC/SC layer.
class THandleTable
{
public:
    using TClock = std::chrono::steady_clock;

    struct TCard
    {
        uint32_t Context = 0;
        std::string Reader;
        TClock::time_point Since;
    };

    THandleTable() = default;
    /// The table moved from is left empty, so that nothing is freed twice.
    THandleTable(THandleTable&& other) noexcept;
    THandleTable& operator=(THandleTable&& other) noexcept;
    THandleTable(const THandleTable&) = delete;
    THandleTable& operator=(const THandleTable&) = delete;

    bool HasContext(uint32_t context) const { return Contexts.count(context) != 0; }
    bool HasCard(uint32_t card) const { return Cards.count(card) != 0; }
    bool Empty() const { return Contexts.empty() && Cards.empty(); }

    void AddContext(uint32_t context, TClock::time_point now) { Contexts.emplace(context, now); }
    /// The PC/SC layer's context behind the client's `context`: the same one, unless it was renewed.
    uint32_t ContextFor(uint32_t context) const
    {
        const auto renewed = Renewed.find(context);
        return renewed == Renewed.end() ? context : renewed->second;
    }
    /// The client's `context` stands for `fresh` from now on (the PC/SC service restarted and forgot the old one).
    void Renew(uint32_t context, uint32_t fresh) { Renewed[context] = fresh; }
    void AddCard(uint32_t card, uint32_t context, std::string reader, TClock::time_point now);
    /// The context and the cards connected through it, which the PC/SC layer ends with it.
    void RemoveContext(uint32_t context);
    void RemoveCard(uint32_t card) { Cards.erase(card); }
    /// Everything `other` holds becomes this table's.
    void Absorb(THandleTable&& other);

    /// Frees everything: each card disconnected with a reset, so that no half-open secure channel is left to the next
    /// user, then each context released. Calls `report` once per reader with the number of card handles and how long
    /// the oldest of them was held, and once for the contexts; the table is empty afterwards.
    void Release(TPcscApi& pcsc, TClock::time_point now,
                 const std::function<void(const std::string& what, size_t handles, TClock::duration held)>& report);

private:
    std::unordered_map<uint32_t, TClock::time_point> Contexts;
    std::unordered_map<uint32_t, TCard> Cards;
    /// Client contexts that stand for a context established after a restart of the PC/SC service.
    std::unordered_map<uint32_t, uint32_t> Renewed;
};

/// The tables of connections that ended, each waiting its grace period for its client to come back before it is
/// freed on a thread of its own. Thread-safe.
class TDMSessions
{
public:
    /// One line of what was freed: the text and the peer it belonged to.
    using TReport = std::function<void(const std::string& what, const std::string& peer)>;

    TDMSessions(TPcscApi& pcsc, int graceMs, TReport report);
    ~TDMSessions();
    TDMSessions(const TDMSessions&) = delete;
    TDMSessions& operator=(const TDMSessions&) = delete;

    /// Starts the thread that frees tables whose grace has run out. Throws what std::thread throws.
    void Start();
    /// Frees every waiting table at once and stops the thread: the service is stopping. Safe to call more than once.
    void Stop();

    /// A connection of `client` (see TDunmeres) from `peer` ended holding `table`: freed after the grace period
    /// unless the client takes it up; at once when the grace period is 0 or the sessions are stopped.
    void Leave(const std::string& client, const std::string& peer, THandleTable&& table);
    /// Moves into `into` the waiting table of `client` that holds the context (or card) `handle`; false when none
    /// does. Tables of other clients are never looked at.
    bool TakeUp(const std::string& client, uint32_t handle, bool card, THandleTable& into);

    /// Tables waiting for their clients.
    size_t Waiting() const;

private:
    struct TWaiting
    {
        std::string Client;
        std::string Peer;
        THandleTable Table;
        THandleTable::TClock::time_point Deadline;
    };
    void Free(TWaiting& waiting);
    void ReaperLoop();

    TPcscApi& Pcsc;
    const std::chrono::milliseconds Grace;
    TReport Report;
    mutable std::mutex Mutex;
    std::condition_variable Changed;
    /// In order of their deadlines, since every table waits the same time.
    std::list<TWaiting> Tables;
    std::thread Reaper;
    bool Stopping = false;
};

} // namespace quillon
