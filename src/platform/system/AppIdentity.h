#pragma once

// The application's identifier, as a literal for compile-time concatenation.
#define QL_APPLICATION_ID "org.quorumledger.QuorumLedger"

namespace ql::AppIdentity {

// The application's identifier: the prefix of the log categories and of the user-defaults keys.
inline constexpr char kApplicationId[] = QL_APPLICATION_ID;

} // namespace ql::AppIdentity
