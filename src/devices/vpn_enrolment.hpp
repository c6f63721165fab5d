#pragma once
// Enrolment of a TV device in the WireGuard VPN. An administrator makes a one-time enrolment code
// for the device (valid 24 hours; only its SHA-256 digest is stored, in the tenant registry); the
// device being installed posts that code and its public key, and gets an address of the pool
// 10.8.0.50-10.8.0.249 and the server's key and endpoint. A device enrols once: again only after
// an administrator resets its VPN, which removes its peer from the interface. Runs on the machine
// that hosts the VPN, whose interface wg0 it changes with `wg set` and `wg-quick save` (the
// programs WG_PATH and WG_QUICK_PATH of the configuration).
//
// Enrolments and resets of one process are serialised, so that two devices never get the same
// address. Errors of the tenant registry are not caught (db_backend::DbError reaches the caller);
// a failure to copy the address to the clinic's database is only printed.

#include <map>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <vector>

#include "core/result.hpp"

namespace ostrevia {
struct Config;
}

namespace ostrevia::vpn_enrolment {

// Status 200 with the address, the server's key and endpoint; else the status and the error text.
struct Answer {
    int status = 200;
    std::string error;
    std::string vpn_ip;
    std::string server_pubkey;
    std::string endpoint;
};

// The one answer to a code that is wrong, expired or already used.
extern const char *const kInvalidCode;

// A WireGuard public key as text: 43 characters of standard base64 and one "=".
bool valid_pubkey(const std::string &pubkey);
// The first address of the pool that `taken` does not hold; nothing when the pool is full.
std::optional<std::string> first_free_address(const std::vector<std::string> &taken);

// Every address a device holds: those handed out by enrolment (the registry) and those of the
// device records, typed by hand or not, except the record of `except_token`.
std::vector<std::string> addresses_in_use(const std::string &except_token = "");

// A new enrolment code: 28 characters of the RFC 4648 base32 alphabet (A-Z, 2-7: no 0, 1 or 8 to
// mistake for a letter), 140 random bits, in groups of four joined by "-".
std::string new_code();
// The code as it is stored and compared: dashes and blanks dropped, letters in upper case;
// nothing when what is left is not 28 characters of the alphabet.
std::optional<std::string> normalised_code(const std::string &typed);

// The address the device of `token` received at its own enrolment, while it holds it: the only
// address the configured default SSH password is sent to.
std::optional<std::string> enrolled_address(const std::string &token);

// What the device page shows of a device's enrolment.
struct State {
    std::optional<std::string> vpn_ip; // the address handed out, while enrolled
    bool code_pending = false;         // a code made for it is still valid and unused
};
// The enrolment state of every device of the registry, by token.
std::map<std::string, State> states();

// Makes a new enrolment code for the registry entry of `token` and stores its digest and expiry,
// replacing any earlier code; gives the code to show once. Refused for an entry that holds an
// address or that the registry does not have.
Result<std::string> make_code(const std::string &token);

// Enrols the device whose code `request` carries ({codigo, pubkey}; anything else counts as an
// object without keys). The code is spent only by an enrolment that succeeds.
Answer enrol(const nlohmann::ordered_json &request, const Config &config);

// Takes the device of `token` out of the VPN: removes its peer from wg0 and saves the interface,
// then forgets its address and key in the registry. When the VPN programs fail nothing is
// forgotten. An entry without a key (or no entry) needs no program.
Result<void> reset(const std::string &token, const Config &config);

} // namespace ostrevia::vpn_enrolment
