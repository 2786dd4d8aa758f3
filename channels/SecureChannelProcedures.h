// The built-in secure-channel procedures that scripts start with reserved .call names: SCP02, SCP03,
// the protocol selection between them, and SCP01 for T=0, T=1 and diversified T=1 cards.
#pragma once

#include "libApduEngine.h"

#include <string>
#include <string_view>

namespace quillon {

/// Host challenge of the SCP02 and SCP03 procedures; also the default of %host_challenge and %card_challenge.
inline constexpr std::string_view FixedHostChallenge = "A0A1A2A3A4A5A6A7";
/// Host challenge of the SCP01 procedures.
inline constexpr std::string_view FixedScp01HostChallenge = "B0B1B2B3B4B5B6B7";
/// Factory value of the static key used when a script defines none.
inline constexpr std::string_view FactoryStaticKey = "6B19D2E7305CA58F91E6072B5D3C8FA4";

/// The static key used when a script defines no %KEY_ENC (32 hex digits); FactoryStaticKey until changed.
std::string DefaultStaticKey();
/// Replaces the default static key for every engine of the process, e.g. from the program's settings.
void SetDefaultStaticKey(std::string_view hex);

/// SCP02: INITIALIZE UPDATE, card cryptogram check, EXTERNAL AUTHENTICATE, then C-MAC on later commands.
bool OpenSecureChannelScp02(TApduEngine& engine);
/// The same, continuing from an INITIALIZE UPDATE response that the caller already has.
bool OpenSecureChannelScp02(TApduEngine& engine, const std::string& initializeUpdateResponse);
/// SCP02 values from %host_challenge, %card_challenge, %cmd_2, %cmd_3 and buffers I and J, as variables.
bool ComputeScp02Vars(TApduEngine& engine);

/// SCP03 at security level 00: INITIALIZE UPDATE, card cryptogram check, EXTERNAL AUTHENTICATE.
bool OpenSecureChannelScp03(TApduEngine& engine);
/// The same, continuing from an INITIALIZE UPDATE response that the caller already has.
bool OpenSecureChannelScp03(TApduEngine& engine, const std::string& initializeUpdateResponse);
/// SCP03 values from %host_challenge, %card_challenge and buffers I, J and K, as variables.
bool ComputeScp03Vars(TApduEngine& engine);

/// INITIALIZE UPDATE with key version %KVN, then SCP02 or SCP03 as the card's answer names.
bool OpenSecureChannel(TApduEngine& engine);

/// SCP01 for T=0 cards; static keys in buffers I and J, parameters in buffer M.
bool OpenSecureChannelT0(TApduEngine& engine);
/// SCP01 for T=1 cards; static keys in buffers I and J, security level in buffer M.
bool OpenSecureChannelT1(TApduEngine& engine);
/// SCP01 for T=1 cards whose static keys are diversified from the master keys %ENC and %MAC.
bool OpenSecureChannelT1Cf(TApduEngine& engine);

/// The procedures under their reserved names (the openings and the card content ones), for the programs to hand
/// their engines.
const TProcedureSet& SecureChannelProcedures();
/// Hands the engine every reserved procedure.
void UseSecureChannelProcedures(TApduEngine& engine);

} // namespace quillon
