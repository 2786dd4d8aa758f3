// Requests and replies of the network reader operations: the protocol's worked examples byte for byte,
// round trips of every message, and decoding of malformed payloads.
#include "WireMessages.h"

#include <gtest/gtest.h>

#include <cctype>
#include <string>

namespace quillon {
namespace {

// "16 00 00 00 | 0A ..." as bytes; separators and blanks are ignored.
std::string Hex(const std::string& text)
{
    std::string bytes;
    std::string digits;
    for (char c : text)
        if (std::isxdigit(static_cast<unsigned char>(c)))
            digits.push_back(c);
    // Digits are paired in order, and an odd count drops the last digit, so "0A 0" yields the
    // single byte 0x0A.
    for (size_t i = 0; i + 1 < digits.size(); i += 2)
        bytes.push_back(static_cast<char>(std::stoi(digits.substr(i, 2), nullptr, 16)));
    return bytes;
}

// A frame has the same layout as a field: the payload's length as 4 little-endian bytes, then the
// payload. That is why each worked example starts with its payload size, 0x16 = 22 for the state
// query.
std::string Frame(const std::string& payload)
{
    return EncodeField(payload);
}

// Encoded little-endian, this value appears on the wire as 00 00 01 00.
constexpr uint32_t CARD = 0x00010000;

TEST(WorkedExamples, StateQuery)
{
    // The 22-byte payload is the operation name as a 10-byte field (length prefix plus name) and
    // the card as a 4-byte field, each length prefix little-endian.
    const std::string request =
        Hex("16 00 00 00 | 0A 00 00 00 53 43 61 72 64 53 74 61 74 65 | 04 00 00 00 00 00 01 00");
    EXPECT_EQ(Frame(Encode(TStateRequest{CARD})), request);
    TStateRequest decodedRequest;
    // substr(4) drops the frame's length prefix, because Decode works on the payload alone, just
    // as Encode produces it.
    EXPECT_TRUE(Decode(request.substr(4), decodedRequest));
    EXPECT_EQ(decodedRequest.Card, CARD);

    // Replies carry no operation name: four fields of 4 bytes each, for result, state, protocol
    // and the 4-byte ATR.
    const std::string reply = Hex("20 00 00 00 | 04 00 00 00 00 00 00 00 | 04 00 00 00 06 00 00 00 | "
                                  "04 00 00 00 02 00 00 00 | 04 00 00 00 3B 02 14 50");
    // 36 bytes is the 4-byte frame length plus four fields of 4 + 4 bytes, so the frame declares
    // 0x20 = 32.
    EXPECT_EQ(reply.size(), 36u);
    EXPECT_EQ(Frame(Encode(TStateReply{0, 6, 2, Hex("3B 02 14 50")})), reply);
    TStateReply decoded;
    EXPECT_TRUE(Decode(reply.substr(4), decoded));
    EXPECT_EQ(decoded.Result, 0);
    EXPECT_EQ(decoded.State, 6u);
    EXPECT_EQ(decoded.Protocol, 2u);
    EXPECT_EQ(decoded.Atr, Hex("3B 02 14 50"));
}

TEST(WorkedExamples, Transmit)
{
    // After the 13-byte name and the card come an 8-byte PCI field (protocol 2, length 8), the
    // 5-byte command and a trailing empty field.
    const std::string request = Hex("32 00 00 00 | 0D 00 00 00 53 43 61 72 64 54 72 61 6E 73 6D 69 74 | "
                                    "04 00 00 00 00 00 01 00 | 08 00 00 00 02 00 00 00 08 00 00 00 | "
                                    "05 00 00 00 00 A4 04 00 00 | 00 00 00 00");
    // 54 = 4 (frame) + 17 (name) + 8 (card) + 12 (PCI) + 9 (command) + 4 (empty field), and the
    // frame declares 0x32 = 50.
    EXPECT_EQ(request.size(), 54u);
    // PciLength is not set here, yet the encoded PCI field still carries 08 00 00 00 after the
    // protocol, and it decodes as 8.
    TTransmitRequest built;
    built.Card = CARD;
    built.PciProtocol = 2;
    built.Command = Hex("00 A4 04 00 00");
    EXPECT_EQ(Frame(Encode(built)), request);
    TTransmitRequest decodedRequest;
    EXPECT_TRUE(Decode(request.substr(4), decodedRequest));
    EXPECT_EQ(decodedRequest.Card, CARD);
    EXPECT_EQ(decodedRequest.PciProtocol, 2u);
    EXPECT_EQ(decodedRequest.PciLength, 8u);
    EXPECT_EQ(decodedRequest.Command, built.Command);

    // The result field, the empty receive PCI field, then the response field: 4 + 8 + 4 + 6 = 22
    // bytes with the frame.
    const std::string reply = Hex("12 00 00 00 | 04 00 00 00 00 00 00 00 | 00 00 00 00 | 02 00 00 00 90 00");
    EXPECT_EQ(reply.size(), 22u);
    EXPECT_EQ(Frame(Encode(TTransmitReply{0, Hex("90 00")})), reply);
    TTransmitReply decoded;
    EXPECT_TRUE(Decode(reply.substr(4), decoded));
    EXPECT_EQ(decoded.Result, 0);
    EXPECT_EQ(decoded.Response, Hex("90 00"));
}

TEST(WorkedExamples, KeepAliveIsTheEmptyFrame)
{
    // An empty payload frames to its length prefix alone, which is also the exported keep-alive
    // frame.
    EXPECT_EQ(Frame(""), Hex("00 00 00 00"));
    EXPECT_EQ(std::string(wire::KEEP_ALIVE_FRAME), Hex("00 00 00 00"));
}

TEST(WorkedExamples, ReaderListOfTwoReaders)
{
    TListReadersReply decoded;
    // Reader names travel as one block in which each name ends in a zero byte and a further zero
    // ends the list, so two one-byte names take 5 bytes.
    EXPECT_TRUE(Decode(Encode(TListReadersReply{0, Hex("41 00 42 00 00")}), decoded));
    // Without a name field, the reply payload is just the result field followed by the names
    // field.
    EXPECT_EQ(Encode(TListReadersReply{0, Hex("41 00 42 00 00")}), Hex("04000000 00000000 05000000 4100420000"));
    EXPECT_EQ(decoded.Names, Hex("41 00 42 00 00"));
}

TEST(RequestSize, LargestCommandAndReaderNameFillTheDaemonsBuffer)
{
    TTransmitRequest transmit;
    // With a 975-byte command, 4 + 17 + 8 + 12 + (4 + 975) + 4 = 1024, so MAX_REQUEST_FRAME is
    // 1024 bytes.
    transmit.Command.assign(975, '\x55');
    EXPECT_EQ(Frame(Encode(transmit)).size(), wire::MAX_REQUEST_FRAME);
    // Encode does not refuse an oversize command: one more byte gives a frame one byte over the
    // limit.
    transmit.Command.push_back('\x55');
    EXPECT_EQ(Frame(Encode(transmit)).size(), wire::MAX_REQUEST_FRAME + 1);

    TConnectRequest connect;
    // The connect request reaches the same size with a 975-byte reader name: its 13-byte operation
    // name, then the context, reader, share mode and protocols fields.
    connect.Reader.assign(975, 'R');
    EXPECT_EQ(Frame(Encode(connect)).size(), wire::MAX_REQUEST_FRAME);

    // The longest APDU each way fills the long frames exactly.
    transmit.Command.assign(wire::MAX_EXTENDED_COMMAND, '\x55');
    EXPECT_EQ(Frame(Encode(transmit)).size(), wire::MAX_LONG_REQUEST_FRAME);
    // MaxTransmitCommand inverts the transmit layout: given a frame size, it returns the longest
    // command that fits, here exactly the extended maximum.
    EXPECT_EQ(MaxTransmitCommand(wire::MAX_LONG_REQUEST_FRAME), wire::MAX_EXTENDED_COMMAND);
    EXPECT_EQ(Frame(Encode(TTransmitReply{0, std::string(wire::MAX_EXTENDED_ANSWER, '\x55')})).size(),
              wire::MAX_LONG_REPLY_FRAME);
}

TEST(Messages, EveryRequestRoundTrips)
{
    TEstablishContextRequest establish{0};
    // Starting from 7 shows that Decode overwrites the scope rather than keeping the old value.
    TEstablishContextRequest establishBack{7};
    EXPECT_TRUE(Decode(Encode(establish), establishBack));
    EXPECT_EQ(establishBack.Scope, 0u);

    TListReadersRequest list{0xCAFE0001};
    TListReadersRequest listBack;
    EXPECT_TRUE(Decode(Encode(list), listBack));
    EXPECT_EQ(listBack.Context, list.Context);

    TReleaseContextRequest release{0xCAFE0002};
    TReleaseContextRequest releaseBack;
    EXPECT_TRUE(Decode(Encode(release), releaseBack));
    EXPECT_EQ(releaseBack.Context, release.Context);

    TConnectRequest connect{0xCAFE0003, std::string("Virtual PCD 00 00"), 1, 3};
    TConnectRequest connectBack;
    EXPECT_TRUE(Decode(Encode(connect), connectBack));
    EXPECT_EQ(connectBack.Context, connect.Context);
    EXPECT_EQ(connectBack.Reader, connect.Reader);
    EXPECT_EQ(connectBack.ShareMode, 1u);
    EXPECT_EQ(connectBack.PreferredProtocols, 3u);

    TDisconnectRequest disconnect{0x00010000, 2};
    TDisconnectRequest disconnectBack;
    EXPECT_TRUE(Decode(Encode(disconnect), disconnectBack));
    EXPECT_EQ(disconnectBack.Card, disconnect.Card);
    EXPECT_EQ(disconnectBack.Disposition, 2u);
}

TEST(Messages, EveryReplyRoundTripsIncludingFailures)
{
    TEstablishContextReply establishBack;
    EXPECT_TRUE(Decode(Encode(TEstablishContextReply{0, 0x1234}), establishBack));
    EXPECT_EQ(establishBack.Context, 0x1234u);

    TListReadersReply listBack;
    // A failure code survives the round trip next to an empty names block; the cast stores the
    // high-bit code as a negative int32_t.
    EXPECT_TRUE(Decode(Encode(TListReadersReply{static_cast<int32_t>(0x8010002E), ""}), listBack));
    EXPECT_EQ(listBack.Result, static_cast<int32_t>(0x8010002E));
    EXPECT_EQ(listBack.Names, "");

    TReleaseContextReply releaseBack;
    EXPECT_TRUE(Decode(Encode(TReleaseContextReply{static_cast<int32_t>(0x80100003)}), releaseBack));
    EXPECT_EQ(releaseBack.Result, static_cast<int32_t>(0x80100003));

    TConnectReply connectBack;
    EXPECT_TRUE(Decode(Encode(TConnectReply{0, 0x00010000, 2}), connectBack));
    EXPECT_EQ(connectBack.Card, 0x00010000u);
    EXPECT_EQ(connectBack.ActiveProtocol, 2u);

    TDisconnectReply disconnectBack;
    EXPECT_TRUE(Decode(Encode(TDisconnectReply{0}), disconnectBack));
    EXPECT_EQ(disconnectBack.Result, 0);

    // A failed exchange: the code, an empty receive PCI field and an empty response.
    const TTransmitReply removed{static_cast<int32_t>(0x80100069), ""};
    // 16 bytes: the code little-endian in a 4-byte field, then two empty fields.
    EXPECT_EQ(Encode(removed), Hex("04000000 69001080 00000000 00000000"));
    // The stale response shows that Decode clears Response when the reply carries none.
    TTransmitReply transmitBack{0, "stale"};
    EXPECT_TRUE(Decode(Encode(removed), transmitBack));
    EXPECT_EQ(transmitBack.Result, removed.Result);
    EXPECT_EQ(transmitBack.Response, "");
}

TEST(Messages, FailedStateReplyLeavesOutputsUnread)
{
    // Whatever a failed state query carries after its result is not read.
    const std::string payload = Encode(TStateReply{static_cast<int32_t>(0x80100069), 9, 9, Hex("3B 00")});
    // These preset values are what a read of the outputs would overwrite; they are checked
    // unchanged below, while Decode still reports success.
    TStateReply decoded{0, 1, 2, Hex("AA")};
    EXPECT_TRUE(Decode(payload, decoded));
    EXPECT_EQ(decoded.Result, static_cast<int32_t>(0x80100069));
    EXPECT_EQ(decoded.State, 1u);
    EXPECT_EQ(decoded.Protocol, 2u);
    EXPECT_EQ(decoded.Atr, Hex("AA"));
}

TEST(Messages, OperationNamesAreMatchedExactly)
{
    // RequestOperation reads only the leading name field of a request payload, so even a
    // default-built request maps to its operation.
    EXPECT_EQ(RequestOperation(Encode(TStateRequest{1})), TWireOperation::State);
    EXPECT_EQ(RequestOperation(Encode(TTransmitRequest{})), TWireOperation::Transmit);
    EXPECT_EQ(RequestOperation(Encode(TReleaseContextRequest{})), TWireOperation::ReleaseContext);
    // Matching is case-sensitive and whole: a lower-case name and a name one letter short are both
    // Unknown, as is an empty payload.
    EXPECT_EQ(RequestOperation(EncodeField("scardstate")), TWireOperation::Unknown);
    EXPECT_EQ(RequestOperation(EncodeField("SCardStat")), TWireOperation::Unknown);
    EXPECT_EQ(RequestOperation(""), TWireOperation::Unknown);
    EXPECT_EQ(OperationName(TWireOperation::Connect), "SCardConnectA");
    // Unknown has no name and maps to an empty string.
    EXPECT_EQ(OperationName(TWireOperation::Unknown), "");

    TStateRequest state;
    // Decode also checks the name, so a disconnect request is refused when decoded as a state
    // request.
    EXPECT_FALSE(Decode(Encode(TDisconnectRequest{1, 2}), state));
}

TEST(Messages, MalformedPayloadsAreFlaggedAndStayInBounds)
{
    // The result field shorter than 4 bytes: never a success.
    TDisconnectReply disconnect;
    // A field holding 2 bytes where the result needs 4.
    EXPECT_FALSE(Decode(EncodeField(Hex("00 00")), disconnect));
    EXPECT_FALSE(Decode("", disconnect));
    // Three bytes are not even a full length prefix.
    EXPECT_FALSE(Decode(Hex("00 00 00"), disconnect));

    // A negative declared length in the first field.
    TConnectReply connect;
    // FF FF FF FF read as a signed length is -1, which is refused rather than taken as a huge
    // size.
    EXPECT_FALSE(Decode(Hex("FF FF FF FF 00 00 00 00"), connect));

    // Outputs missing after a good result.
    EXPECT_FALSE(Decode(EncodeU32Field(0), connect));

    // A block cut short by the end of the payload yields the bytes present.
    TStateReply state;
    // The ATR field declares 0x13 = 19 bytes but only 2 follow; Decode still succeeds and keeps
    // those 2.
    EXPECT_TRUE(Decode(EncodeU32Field(0) + EncodeU32Field(6) + EncodeU32Field(2) + Hex("13 00 00 00 3B 02"), state));
    EXPECT_EQ(state.Atr, Hex("3B 02"));

    // A request cut short: flagged, and what is there is still filled in.
    TConnectRequest request;
    // The share mode and protocol fields are absent, so the result is false, but context and
    // reader are already set and the share mode keeps its default 0.
    EXPECT_FALSE(Decode(EncodeField("SCardConnectA") + EncodeU32Field(5) + EncodeField("Reader"), request));
    EXPECT_EQ(request.Context, 5u);
    EXPECT_EQ(request.Reader, "Reader");
    EXPECT_EQ(request.ShareMode, 0u);

    // A send PCI that is not 8 bytes.
    TTransmitRequest transmit;
    // A 2-byte PCI field makes the decode fail, yet the protocol is still read from those 2 bytes
    // and the command field after it is still taken.
    EXPECT_FALSE(
        Decode(EncodeField("SCardTransmit") + EncodeU32Field(1) + EncodeField(Hex("02 00")) + EncodeField(Hex("00 A4")),
               transmit));
    EXPECT_EQ(transmit.PciProtocol, 2u);
    EXPECT_EQ(transmit.Command, Hex("00 A4"));
}

} // namespace
} // namespace quillon
