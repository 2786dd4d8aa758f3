// The reserved .call procedures. Each talks to the card only through script lines run by the engine,
// so every command it sends is logged, checked and counted like the script's own lines; the keys live
// in script buffers I, J and K and the results come back as script variables.
#include "SecureChannelProcedures.h"

#include "CardContentProcedures.h"
#include "KeyDiversification.h"
#include "ScpComputations.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdio>
#include <limits>
#include <mutex>
#include <optional>

namespace quillon {

namespace {

constexpr std::size_t KeySize = 16;
constexpr std::string_view ZeroChainingValue = "0000000000000000";
constexpr std::int32_t DefaultSecurityLevel = 1;
constexpr std::int32_t MaxSecurityLevel = 0xFF;
constexpr std::string_view MoreDataStatus = "61";
constexpr std::size_t StatusWordDigits = 4;
constexpr std::string_view Scp02Identifier = "02";
constexpr std::string_view Scp03Identifier = "03";

// Lines the procedures run.
constexpr std::string_view InitializeUpdateComment = " ;;* Send the Initialize update command";
constexpr std::string_view GetResponseLine = "00C0 0000 W(2;1) (9000) ;;* Get Response";
constexpr std::string_view Scp03GetResponseLine = "00C0 0000 20 (9000) ;;* Get Response";
constexpr std::string_view Scp03MoreDataResponse = "6120";
constexpr std::string_view T0GetResponseLine = "00 C0 00 00  1C (9000) ;;* Get Response";
constexpr std::string_view T1CfGetResponseLine = "00 C0 00 00  W(2;1) (9000) ;;* Get Response";
constexpr std::string_view DefineKvnDefault = ".DEFINE %KVN 00";

// Messages.
constexpr std::string_view MsgCryptogramNotVerified = "Card cryptogram not verified. STOP.";
constexpr std::string_view MsgScp03CryptogramNotVerified = "Card cryptogram %s not verified. STOP.";
constexpr std::string_view MsgCryptogramOk = "Card cryptogram %s compare OK";
constexpr std::string_view MsgScp02CryptogramOk = "Card cryptogram %s compare OK1";
constexpr std::string_view MsgScp01Opened = "Secure channel opened successfully";
constexpr std::string_view MsgOpened = "Secure Channel opened successfully";
constexpr std::string_view MsgLevelOutOfRange = "Security level %s is not a byte value (0 to 255). STOP.";
constexpr std::string_view ReasonCryptogram = "card cryptogram not verified: the keys are not the card's";
constexpr std::string_view MsgScp03LevelNotAllowed =
    "SCP03 security level %s is not one of $01, $03, $11, $13, $33 (or 0 for none). STOP.";
constexpr std::string_view MsgDiversificationUnknown =
    "Key diversification \"%s\" is not one of none, emv, visa2, kdf. STOP.";
constexpr std::string_view MsgDiversificationMisfit =
    "Key diversification %s does not fit %s (emv or visa2 for SCP02, kdf for SCP03). STOP.";
constexpr std::string_view MsgDiversificationDataMissing =
    "INITIALIZE UPDATE answer holds no 10-byte key diversification data to diversify the keys from. STOP.";
constexpr std::string_view MsgDiversified = "Static keys diversified (%s) from key diversification data %s";
constexpr int Scp02Protocol = 2;
constexpr int Scp03Protocol = 3;

std::mutex DefaultKeyMutex;
std::string DefaultKeyHex(FactoryStaticKey);

/// Hex digits first..last (1-based, inclusive) of a response text, as far as it reaches.
std::string Digits(const std::string& text, std::size_t first, std::size_t last)
{
    if (first == 0 || first > text.size())
        return {};
    return text.substr(first - 1, last - first + 1);
}

/// A response that is nothing but the status word 61xx: the card has data waiting for GET RESPONSE.
/// Response data that merely begin with byte 61 do not count.
bool IsBareMoreData(const std::string& response)
{
    return response.size() == StatusWordDigits && response.compare(0, MoreDataStatus.size(), MoreDataStatus) == 0;
}

/// A message with its one "%s" filled in.
std::string Format(std::string_view message, const std::string& value)
{
    std::string out(message);
    const std::size_t at = out.find("%s");
    if (at != std::string::npos)
        out.replace(at, 2, value);
    return out;
}

std::string LevelHex(std::int32_t level)
{
    char text[16];
    std::snprintf(text, sizeof(text), "%.02X", static_cast<unsigned>(level));
    return text;
}

/// Reads a variable into `value`; an absent variable leaves `value` as it was.
void ReadVariable(TApduEngine& engine, std::string_view name, std::string& value)
{
    engine.Defines().GetValue(name, value);
}

void Define(TApduEngine& engine, std::string_view name, const std::string& value)
{
    engine.ExecuteLine(".DEFINE " + std::string(name) + " " + value);
    // The line shows the result in the log; the value is then stored as computed, because a definition line takes
    // a value that begins with the letter of a filled buffer (a hex digit A to F) for that buffer's contents.
    std::string stored;
    for (const char c : value)
        if (c != ' ')
            stored += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    engine.Defines().StoreVariable(name, stored);
}

TBytes BufferKey(const TApduEngine& engine, char buffer)
{
    return HexKey(engine.Buffer(buffer), KeySize);
}

struct TStaticKeys
{
    std::string Enc;
    std::string Mac;
    std::string Kek;
};

/// %KEY_ENC, %KEY_MAC and %KEY_KEK read one after the other into one place: an absent key takes the
/// value of the one before it, and the first defaults to the default static key.
TStaticKeys ReadStaticKeys(TApduEngine& engine)
{
    TStaticKeys keys;
    std::string value = DefaultStaticKey();
    ReadVariable(engine, "%KEY_ENC", value);
    keys.Enc = value;
    ReadVariable(engine, "%KEY_MAC", value);
    keys.Mac = value;
    ReadVariable(engine, "%KEY_KEK", value);
    keys.Kek = value;
    return keys;
}

/// Stops the procedure with `message` in the log and as the line's reason (without its ". STOP.").
bool Stop(TApduEngine& engine, const std::string& message)
{
    engine.LogLine(message, logstyle::ERROR);
    engine.SetFailure(0, message.substr(0, message.find(". STOP.")));
    return false;
}

/// %KEY_DIVERSIFICATION, the scheme that makes the card's static keys of %KEY_ENC, %KEY_MAC and %KEY_KEK taken as
/// master keys. Absent or empty is none. An unknown name, or with `protocol` a scheme made for the other protocol,
/// is reported and gives nothing, so that no key the card cannot have is ever used.
std::optional<EKeyDiversification> ReadKeyDiversification(TApduEngine& engine, std::optional<int> protocol)
{
    std::string text;
    ReadVariable(engine, "%KEY_DIVERSIFICATION", text);
    const std::optional<EKeyDiversification> scheme = ParseKeyDiversification(text);
    if (!scheme) {
        Stop(engine, Format(MsgDiversificationUnknown, text));
        return std::nullopt;
    }
    if (protocol && !KeyDiversificationFits(*scheme, *protocol)) {
        const std::string name(KeyDiversificationName(*scheme));
        Stop(engine, Format(Format(MsgDiversificationMisfit, name), "SCP0" + std::to_string(*protocol)));
        return std::nullopt;
    }
    return scheme;
}

/// The card's static keys, from the script's keys and, when a scheme is chosen, the key diversification data at
/// the head of the INITIALIZE UPDATE answer `r`. Nothing when the answer is too short to hold those data.
std::optional<std::array<TBytes, 3>> CardStaticKeys(TApduEngine& engine, EKeyDiversification scheme,
                                                    const std::string& r)
{
    const TStaticKeys keys = ReadStaticKeys(engine);
    std::array<TBytes, 3> out{HexKey(keys.Enc, KeySize), HexKey(keys.Mac, KeySize), HexKey(keys.Kek, KeySize)};
    if (scheme == EKeyDiversification::None)
        return out;
    const std::string kddHex = Digits(r, 1, 2 * KeyDiversificationDataSize);
    if (kddHex.size() != 2 * KeyDiversificationDataSize) {
        Stop(engine, std::string(MsgDiversificationDataMissing));
        return std::nullopt;
    }
    const TBytes kdd = HexToBytes(kddHex);
    const std::uint8_t numbers[] = {StaticKeyEnc, StaticKeyMac, StaticKeyDek};
    for (std::size_t i = 0; i < out.size(); ++i)
        out[i] = DiversifyStaticKey(scheme, out[i], kdd, numbers[i]);
    engine.LogLine(Format(Format(MsgDiversified, std::string(KeyDiversificationName(scheme))), kddHex),
                   logstyle::SUBHEADING);
    return out;
}

bool IsHexDigit(char c)
{
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

int HexValue(char c)
{
    if (c <= '9')
        return c - '0';
    return (c | 0x20) - 'a' + 10;
}

/// %SEC_LEVEL as an integer: decimal, or hexadecimal after a "$"; an optional sign. Anything else,
/// the empty text and values outside 32 bits give the default level 1.
std::int32_t ParseSecurityLevel(const std::string& text)
{
    std::size_t pos = 0;
    bool negative = false;
    if (pos < text.size() && (text[pos] == '+' || text[pos] == '-'))
        negative = text[pos++] == '-';
    int base = 10;
    if (pos < text.size() && text[pos] == '$') {
        base = 16;
        ++pos;
    }
    if (pos == text.size())
        return DefaultSecurityLevel;
    std::int64_t value = 0;
    for (; pos < text.size(); ++pos) {
        const char c = text[pos];
        const bool digit = base == 16 ? IsHexDigit(c) : (c >= '0' && c <= '9');
        if (!digit)
            return DefaultSecurityLevel;
        value = value * base + HexValue(c);
        if (value > static_cast<std::int64_t>(std::numeric_limits<std::uint32_t>::max()))
            return DefaultSecurityLevel;
    }
    if (negative)
        value = -value;
    // A hexadecimal value may use the full 32 bits, as a two's-complement reading does.
    if (base == 16 && value > std::numeric_limits<std::int32_t>::max())
        value -= std::int64_t{1} << 32;
    if (value < std::numeric_limits<std::int32_t>::min() || value > std::numeric_limits<std::int32_t>::max())
        return DefaultSecurityLevel;
    return static_cast<std::int32_t>(value);
}

/// %SCP03_LEVEL: decimal, or hexadecimal after a "$". Absent, empty or 0 is level 00 (no secure messaging);
/// a level secure messaging cannot run at is reported and gives nothing, so that it is never sent.
std::optional<std::uint8_t> ReadScp03Level(TApduEngine& engine)
{
    std::string text;
    ReadVariable(engine, "%SCP03_LEVEL", text);
    if (text.empty())
        return 0;
    const bool hex = text[0] == '$';
    const std::size_t first = hex ? 1 : 0;
    std::uint64_t value = 0;
    bool number = first < text.size();
    for (std::size_t pos = first; pos < text.size() && number; ++pos) {
        const char c = text[pos];
        number = hex ? IsHexDigit(c) : (c >= '0' && c <= '9');
        value = value * (hex ? 16 : 10) + (number ? static_cast<std::uint64_t>(HexValue(c)) : 0);
        number = number && value <= std::numeric_limits<std::uint32_t>::max();
    }
    if (number && (value == 0 || (value <= static_cast<std::uint64_t>(MaxSecurityLevel) &&
                                  IsScp03MessagingLevel(static_cast<std::uint8_t>(value)))))
        return static_cast<std::uint8_t>(value);
    char shown[16];
    std::snprintf(shown, sizeof shown, "$%.02X", static_cast<unsigned>(value));
    const std::string message = Format(MsgScp03LevelNotAllowed, number ? std::string(shown) : "\"" + text + "\"");
    engine.LogLine(message, logstyle::ERROR);
    engine.SetFailure(0, message.substr(0, message.find(". STOP.")));
    return std::nullopt;
}

/// The procedures fetch the answer of their INITIALIZE UPDATE themselves: with %AUTO_GET_RESPONSE on they must
/// send the same commands, once each, and leave the same transcript.
class TOwnGetResponse
{
public:
    explicit TOwnGetResponse(TApduEngine& engine) : engine_(engine), held_(engine.AutoGetResponseHeld())
    {
        engine_.HoldAutoGetResponse(true);
    }
    ~TOwnGetResponse() { engine_.HoldAutoGetResponse(held_); }
    TOwnGetResponse(const TOwnGetResponse&) = delete;
    TOwnGetResponse& operator=(const TOwnGetResponse&) = delete;

private:
    TApduEngine& engine_;
    bool held_;
};

/// A new handshake starts in plain: whatever SCP03 session still wraps commands ends here.
void EndEarlierScp03Session(TApduEngine& engine)
{
    engine.EndScp03Messaging();
}

bool InitializeUpdateFailed(TApduEngine& engine, std::string& response)
{
    const std::string line =
        "8050 0000 08 " + std::string(FixedHostChallenge) + " 00" + std::string(InitializeUpdateComment);
    return engine.ExecuteLine(line, response) < 0;
}

bool Scp02Open(TApduEngine& engine, const std::string* handedResponse)
{
    const TOwnGetResponse ownGetResponse(engine);
    EndEarlierScp03Session(engine);
    // Checked before INITIALIZE UPDATE, so that a script that cannot open sends nothing.
    const std::optional<EKeyDiversification> scheme = ReadKeyDiversification(engine, Scp02Protocol);
    if (!scheme)
        return false;
    const std::string hc(FixedHostChallenge);
    std::string r;
    if (handedResponse != nullptr) {
        r = *handedResponse;
    } else {
        if (InitializeUpdateFailed(engine, r))
            return false;
        if (IsBareMoreData(r))
            engine.ExecuteLine(std::string(GetResponseLine), r);
    }

    const std::string cardData = Digits(r, 25, 40);
    const std::string sequenceCounter = Digits(r, 25, 28);
    const std::string received = Digits(r, 41, 56);

    const std::optional<std::array<TBytes, 3>> keys = CardStaticKeys(engine, *scheme, r);
    if (!keys)
        return false;
    const TBytes seq = HexToBytes(sequenceCounter);
    engine.Buffer('I') = BytesToHex(Scp02DeriveSessionKey((*keys)[0], seq, Scp02ConstantEnc));
    engine.Buffer('J') = BytesToHex(Scp02DeriveSessionKey((*keys)[1], seq, Scp02ConstantMac));
    engine.Buffer('K') = BytesToHex(Scp02DeriveSessionKey((*keys)[2], seq, Scp02ConstantDek));

    const TBytes sessionEnc = BufferKey(engine, 'I');
    const std::string cc = BytesToHex(Scp02CardCryptogram(sessionEnc, HexToBytes(hc), HexToBytes(cardData)));
    if (cc != received) {
        engine.LogLine(MsgCryptogramNotVerified, logstyle::ERROR);
        engine.SetFailure(0, std::string(ReasonCryptogram));
        return false;
    }
    engine.LogLine(Format(MsgScp02CryptogramOk, cc), logstyle::SUBHEADING);

    const std::string hcr = BytesToHex(Scp02HostCryptogram(sessionEnc, HexToBytes(hc), HexToBytes(cardData)));
    std::string level;
    ReadVariable(engine, "%SEC_LEVEL", level);
    const std::int32_t sl = ParseSecurityLevel(level);
    // The level is P1 of EXTERNAL AUTHENTICATE and a byte of its MAC input: a value that does not fit one byte
    // would send a malformed command under a MAC the card cannot match.
    if (sl < 0 || sl > MaxSecurityLevel) {
        engine.LogLine(Format(MsgLevelOutOfRange, level), logstyle::ERROR);
        engine.SetFailure(0, "security level " + level + " is not a byte value (0 to 255)");
        return false;
    }
    engine.SetSecurityLevel(sl);

    const TBytes mac = RetailMac(HexToBytes("8482" + LevelHex(sl) + "0010" + hcr), BufferKey(engine, 'J'), "");
    engine.SetMacChainingValue(BytesToHex(mac));

    const std::string externalAuthenticate =
        "8482 " + LevelHex(sl) + "00 10 " + hcr + " " + engine.MacChainingValue() + " (9000)";
    if (engine.ExecuteLine(externalAuthenticate) < 0)
        return false;
    engine.LogLine(MsgOpened, logstyle::SUBHEADING);
    return true;
}

bool Scp03Open(TApduEngine& engine, const std::string* handedResponse)
{
    const TOwnGetResponse ownGetResponse(engine);
    EndEarlierScp03Session(engine);
    const std::optional<std::uint8_t> level = ReadScp03Level(engine);
    if (!level)
        return false;
    const std::optional<EKeyDiversification> scheme = ReadKeyDiversification(engine, Scp03Protocol);
    if (!scheme)
        return false;
    const std::string hc(FixedHostChallenge);
    std::string r;
    if (handedResponse != nullptr) {
        r = *handedResponse;
    } else {
        if (InitializeUpdateFailed(engine, r))
            return false;
        if (r == Scp03MoreDataResponse)
            engine.ExecuteLine(std::string(Scp03GetResponseLine), r);
    }

    const TBytes hostChallenge = HexToBytes(hc);
    const TBytes cardChallenge = HexToBytes(Digits(r, 27, 42));
    const std::string received = Digits(r, 43, 58);

    const std::optional<std::array<TBytes, 3>> keys = CardStaticKeys(engine, *scheme, r);
    if (!keys)
        return false;
    const TBytes& staticMac = (*keys)[1];
    engine.Buffer('I') =
        BytesToHex(Scp03Derive((*keys)[0], Scp03ConstantEnc, Scp03KeyBits, hostChallenge, cardChallenge));
    engine.Buffer('J') =
        BytesToHex(Scp03Derive(staticMac, Scp03ConstantMac, Scp03KeyBits, hostChallenge, cardChallenge));
    engine.Buffer('K') =
        BytesToHex(Scp03Derive((*keys)[2], Scp03ConstantRmac, Scp03KeyBits, hostChallenge, cardChallenge));

    const TBytes sessionMac = BufferKey(engine, 'J');
    if (BytesToHex(Scp03CardCryptogram(sessionMac, hostChallenge, cardChallenge)) != received) {
        engine.LogLine(Format(MsgScp03CryptogramNotVerified, received), logstyle::ERROR);
        engine.SetFailure(0, std::string(ReasonCryptogram));
        return false;
    }
    engine.LogLine(Format(MsgCryptogramOk, received), logstyle::SUBHEADING);

    const TBytes hcr = Scp03HostCryptogram(sessionMac, hostChallenge, cardChallenge);
    const TBytes tag = Scp03ExternalAuthMac(TBytes(KeySize, 0), sessionMac, hcr, *level);
    const std::string cmac = BytesToHex(tag).substr(0, 16);
    if (engine.ExecuteLine("8482 " + LevelHex(*level) + "00 10 " + BytesToHex(hcr) + cmac + " (9000)") < 0)
        return false;
    if (*level != 0) {
        // The R-MAC key of secure messaging comes from the static MAC key, as the card derives it; buffer K keeps
        // the third session key the procedure hands back.
        TScp03Messaging session;
        session.Level = *level;
        session.SessionEnc = BufferKey(engine, 'I');
        session.SessionMac = sessionMac;
        session.SessionRmac = Scp03Derive(staticMac, Scp03ConstantRmac, Scp03KeyBits, hostChallenge, cardChallenge);
        session.ChainingValue = tag;
        engine.BeginScp03Messaging(session);
    }
    engine.LogLine(MsgOpened, logstyle::SUBHEADING);
    return true;
}

/// Steps shared by the SCP01 procedures once R holds the INITIALIZE UPDATE response and buffers I and J
/// the static keys: derive, check the card, authenticate. `chainMac` keeps the EXTERNAL AUTHENTICATE MAC
/// as the chaining value.
bool Scp01Authenticate(TApduEngine& engine, const std::string& r, bool chainMac)
{
    const TBytes hc = HexToBytes(FixedScp01HostChallenge);
    const TBytes cc = HexToBytes(Digits(r, 25, 40));
    const std::string received = Digits(r, 41, 56);
    const std::string level = Digits(engine.Buffer('M'), 1, 2);

    engine.Buffer('I') = BytesToHex(Scp01DeriveSessionKey(BufferKey(engine, 'I'), hc, cc));
    engine.Buffer('J') = BytesToHex(Scp01DeriveSessionKey(BufferKey(engine, 'J'), hc, cc));

    const TBytes sessionEnc = BufferKey(engine, 'I');
    const std::string ccr = BytesToHex(Scp01CardCryptogram(sessionEnc, hc, cc));
    if (ccr != received) {
        engine.LogLine(MsgCryptogramNotVerified, logstyle::ERROR);
        engine.SetFailure(0, std::string(ReasonCryptogram));
        return false;
    }
    engine.LogLine(Format(MsgCryptogramOk, ccr), logstyle::SUBHEADING);

    const TBytes hcr = Scp01HostCryptogram(sessionEnc, hc, cc);
    const std::string mac = BytesToHex(Scp01ExternalAuthMac(BufferKey(engine, 'J'), level, hcr));
    if (chainMac)
        engine.SetMacChainingValue(mac);
    if (engine.ExecuteLine("84 82 " + level + "00 10" + BytesToHex(hcr) + mac + " (9000)") < 0)
        return false;
    engine.LogLine(MsgScp01Opened, logstyle::SUBHEADING);
    return true;
}

} // namespace

std::string DefaultStaticKey()
{
    const std::lock_guard lock(DefaultKeyMutex);
    return DefaultKeyHex;
}

void SetDefaultStaticKey(std::string_view hex)
{
    const std::lock_guard lock(DefaultKeyMutex);
    DefaultKeyHex.assign(hex);
}

bool OpenSecureChannelScp02(TApduEngine& engine)
{
    return Scp02Open(engine, nullptr);
}

bool OpenSecureChannelScp02(TApduEngine& engine, const std::string& initializeUpdateResponse)
{
    return Scp02Open(engine, &initializeUpdateResponse);
}

bool ComputeScp02Vars(TApduEngine& engine)
{
    std::string hcText(FixedHostChallenge);
    std::string scText(FixedHostChallenge);
    ReadVariable(engine, "%HOST_CHALLENGE", hcText);
    ReadVariable(engine, "%CARD_CHALLENGE", scText);
    const TBytes hc = HexToBytes(hcText);
    const TBytes sc = HexToBytes(scText);
    const TBytes seq(sc.begin(), sc.begin() + static_cast<std::ptrdiff_t>(std::min<std::size_t>(2, sc.size())));

    engine.Buffer('I') = BytesToHex(Scp02DeriveSessionKey(BufferKey(engine, 'I'), seq, Scp02ConstantEnc));
    engine.Buffer('J') = BytesToHex(Scp02DeriveSessionKey(BufferKey(engine, 'J'), seq, Scp02ConstantMac));

    const TBytes sessionEnc = BufferKey(engine, 'I');
    const std::string cc = BytesToHex(Scp02CardCryptogram(sessionEnc, hc, sc));
    const std::string hcr = BytesToHex(Scp02HostCryptogram(sessionEnc, hc, sc));
    const std::string sessionMac = engine.Buffer('J');
    const std::string hostMac = ComputeCMac("8482010010" + hcr, sessionMac, ZeroChainingValue);

    Define(engine, "%CARD_CRYPTO", cc);
    Define(engine, "%HOST_CRYPTO", hcr);
    Define(engine, "%S_ENC", engine.Buffer('I'));
    Define(engine, "%S_MAC", sessionMac);
    Define(engine, "%HOST_MAC", hostMac);

    std::string command;
    ReadVariable(engine, "%CMD_2", command);
    const std::string hostMac2 = ComputeCMac(command, sessionMac, hostMac);
    Define(engine, "%HOST_MAC_2", hostMac2);
    ReadVariable(engine, "%CMD_3", command);
    Define(engine, "%HOST_MAC_3", ComputeCMac(command, sessionMac, hostMac2));
    return true;
}

bool OpenSecureChannelScp03(TApduEngine& engine)
{
    return Scp03Open(engine, nullptr);
}

bool OpenSecureChannelScp03(TApduEngine& engine, const std::string& initializeUpdateResponse)
{
    return Scp03Open(engine, &initializeUpdateResponse);
}

bool ComputeScp03Vars(TApduEngine& engine)
{
    const std::optional<std::uint8_t> level = ReadScp03Level(engine);
    if (!level)
        return false;
    std::string hcText(FixedHostChallenge);
    std::string ccText(FixedHostChallenge);
    ReadVariable(engine, "%HOST_CHALLENGE", hcText);
    ReadVariable(engine, "%CARD_CHALLENGE", ccText);
    const TBytes hc = HexToBytes(hcText);
    const TBytes cc = HexToBytes(ccText);

    engine.Buffer('I') = BytesToHex(Scp03Derive(BufferKey(engine, 'I'), Scp03ConstantEnc, Scp03KeyBits, hc, cc));
    engine.Buffer('J') = BytesToHex(Scp03Derive(BufferKey(engine, 'J'), Scp03ConstantMac, Scp03KeyBits, hc, cc));
    engine.Buffer('K') = BytesToHex(Scp03Derive(BufferKey(engine, 'K'), Scp03ConstantRmac, Scp03KeyBits, hc, cc));

    const TBytes sessionMac = BufferKey(engine, 'J');
    const TBytes hcr = Scp03HostCryptogram(sessionMac, hc, cc);
    Define(engine, "%CARD_CRYPTO", BytesToHex(Scp03CardCryptogram(sessionMac, hc, cc)));
    Define(engine, "%HOST_CRYPTO", BytesToHex(hcr));
    Define(engine, "%S_ENC", engine.Buffer('I'));
    Define(engine, "%S_MAC", engine.Buffer('J'));
    Define(engine, "%S_RMAC", engine.Buffer('K'));
    Define(engine, "%R_MAC", BytesToHex(Scp03ExternalAuthMac(TBytes(KeySize, 0), sessionMac, hcr, *level)));
    return true;
}

bool OpenSecureChannel(TApduEngine& engine)
{
    const TOwnGetResponse ownGetResponse(engine);
    EndEarlierScp03Session(engine);
    // The scheme's fit waits for the protocol the card names; a name no scheme has stops before anything is sent.
    if (!ReadKeyDiversification(engine, std::nullopt))
        return false;
    std::string kvn;
    const bool defined = engine.Defines().GetValue("%KVN", kvn) > 0;
    if (!defined || (kvn.size() == 2 && (kvn[0] | 0x20) == 'f' && (kvn[1] | 0x20) == 'f'))
        engine.ExecuteLine(std::string(DefineKvnDefault));

    std::string r;
    const std::string line =
        "8050 %KVN 00 08 " + std::string(FixedHostChallenge) + std::string(InitializeUpdateComment);
    if (engine.ExecuteLine(line, r) < 0)
        return false;
    if (IsBareMoreData(r))
        engine.ExecuteLine(std::string(GetResponseLine), r);

    const std::string protocol = Digits(r, 23, 24);
    if (protocol == Scp02Identifier)
        return OpenSecureChannelScp02(engine, r);
    if (protocol == Scp03Identifier)
        return OpenSecureChannelScp03(engine, r);
    return false;
}

bool OpenSecureChannelT0(TApduEngine& engine)
{
    const TOwnGetResponse ownGetResponse(engine);
    EndEarlierScp03Session(engine);
    const std::string keyReference = Digits(engine.Buffer('M'), 3, 6);
    std::string r;
    const std::string initializeUpdate = "80 50 " + keyReference + " 08 " + std::string(FixedScp01HostChallenge) +
                                         " (61 1C)" + std::string(InitializeUpdateComment);
    if (engine.ExecuteLine(initializeUpdate, r) < 0)
        return false;
    if (engine.ExecuteLine(std::string(T0GetResponseLine), r) < 0)
        return false;
    return Scp01Authenticate(engine, r, false);
}

bool OpenSecureChannelT1(TApduEngine& engine)
{
    const TOwnGetResponse ownGetResponse(engine);
    EndEarlierScp03Session(engine);
    std::string r;
    const std::string initializeUpdate =
        "8050 0000 08 " + std::string(FixedScp01HostChallenge) + " ;; (9000)" + std::string(InitializeUpdateComment);
    if (engine.ExecuteLine(initializeUpdate, r) < 0)
        return false;
    if (IsBareMoreData(r))
        engine.ExecuteLine(std::string(GetResponseLine), r);
    return Scp01Authenticate(engine, r, false);
}

bool OpenSecureChannelT1Cf(TApduEngine& engine)
{
    const TOwnGetResponse ownGetResponse(engine);
    EndEarlierScp03Session(engine);
    std::string r;
    const std::string initializeUpdate =
        "8050 0000 08 " + std::string(FixedScp01HostChallenge) + " ;;(9000)" + std::string(InitializeUpdateComment);
    if (engine.ExecuteLine(initializeUpdate, r) < 0)
        return false;
    if (IsBareMoreData(r) && engine.ExecuteLine(std::string(T1CfGetResponseLine), r) < 0)
        return false;

    // Master keys read one after the other into one place; an absent %ENC leaves it empty (an all-zero key).
    std::string masterKey;
    ReadVariable(engine, "%ENC", masterKey);
    const std::string masterEnc = masterKey;
    ReadVariable(engine, "%MAC", masterKey);
    const std::string masterMac = masterKey;

    const TBytes d6 = HexToBytes(Digits(r, 9, 20));
    engine.Buffer('I') = BytesToHex(DiversifyCardKey(HexKey(masterEnc, KeySize), d6, DiversifyEncKey));
    engine.Buffer('J') = BytesToHex(DiversifyCardKey(HexKey(masterMac, KeySize), d6, DiversifyMacKey));
    return Scp01Authenticate(engine, r, true);
}

const TProcedureSet& SecureChannelProcedures()
{
    // Built once and never changed, so that every engine of the process may be handed it.
    static const TProcedureSet procedures = [] {
        using P = bool (*)(TApduEngine&);
        TProcedureSet set;
        set.Set("open_secure_channel_scp02.cmd", static_cast<P>(&OpenSecureChannelScp02));
        set.Set("open_secure_channel_scp02.vars", &ComputeScp02Vars);
        set.Set("open_secure_channel_scp03.cmd", static_cast<P>(&OpenSecureChannelScp03));
        set.Set("open_secure_channel_scp03.vars", &ComputeScp03Vars);
        set.Set("open_secure_channel.cmd", &OpenSecureChannel);
        set.Set("open_secure_channel_t0.cmd", &OpenSecureChannelT0);
        set.Set("open_secure_channel_t1.cmd", &OpenSecureChannelT1);
        set.Set("open_secure_channel_t1_cf.cmd", &OpenSecureChannelT1Cf);
        AddCardContentProcedures(set);
        return set;
    }();
    return procedures;
}

void UseSecureChannelProcedures(TApduEngine& engine)
{
    engine.SetProcedures(&SecureChannelProcedures());
}

} // namespace quillon
