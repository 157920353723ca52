/*
 * Works out a request's client address from the socket's peer and the proxy headers. Addresses are
 * reduced to one 16-byte form, so a single prefix comparison serves IPv4 and IPv6 ranges alike.
 * The range list is built once in the constructor and only read after that. Client checks the peer
 * against it, cuts the chosen header into hops, and walks them from the last to the first, parsing
 * each hop and testing it against the same ranges.
 */
#include "server/service/client_address.h"

#include <arpa/inet.h>

#include <cctype>
#include <stdexcept>

namespace ordelin::server {
namespace {

std::string Trim(const std::string& text) {
    const std::size_t first = text.find_first_not_of(" \t");
    if (first == std::string::npos) return "";
    return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

// Empty parts are kept, so the result has at least one entry: "a,,b" gives "a", "" and "b". In
// Client an empty part fails to parse and ends the walk there.
std::vector<std::string> Split(const std::string& text, char separator) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    for (;;) {
        const std::size_t end = text.find(separator, start);
        // On the last part end is npos; end - start is then a huge count, which substr cuts to
        // what is left.
        parts.push_back(Trim(text.substr(start, end - start)));
        if (end == std::string::npos) return parts;
        start = end + 1;
    }
}

// The address of one Forwarded element's for= parameter: for=192.0.2.1, for="[2001:db8::1]:80".
std::string ForwardedFor(const std::string& element) {
    for (const std::string& pair : Split(element, ';')) {
        if (pair.size() < 4) continue;
        std::string key = pair.substr(0, 4);
        for (char& c : key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (key != "for=") continue;
        std::string value = pair.substr(4);
        // The size test keeps a lone quote, which is both front and back, from counting as a
        // quoted pair.
        if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
            value = value.substr(1, value.size() - 2);
        }
        if (!value.empty() && value.front() == '[') {
            // For [2001:db8::1]:80 the bracket closes at index 12, so 11 characters from index 1
            // give 2001:db8::1 and the port falls away.
            const std::size_t close = value.find(']');
            return close == std::string::npos ? "" : value.substr(1, close - 1);
        }
        // An IPv4 address with a port.
        const std::size_t colon = value.find(':');
        if (colon != std::string::npos && value.find(':', colon + 1) == std::string::npos) {
            value = value.substr(0, colon);
        }
        return value;
    }
    return "";
}

}  // namespace

std::optional<IpAddress> IpAddress::Parse(const std::string& text) {
    IpAddress address;
    in_addr v4{};
    if (inet_pton(AF_INET, text.c_str(), &v4) == 1) {
        address.bytes[10] = 0xFF;
        address.bytes[11] = 0xFF;
        const auto* b = reinterpret_cast<const std::uint8_t*>(&v4.s_addr);
        for (int i = 0; i < 4; ++i) address.bytes[static_cast<std::size_t>(12 + i)] = b[i];
        return address;
    }
    if (inet_pton(AF_INET6, text.c_str(), address.bytes.data()) == 1) return address;
    return std::nullopt;
}

std::string IpAddress::ToString() const {
    char text[INET6_ADDRSTRLEN] = {};
    static const std::uint8_t MAPPED[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
    if (std::equal(bytes.begin(), bytes.begin() + 12, MAPPED)) {
        inet_ntop(AF_INET, bytes.data() + 12, text, sizeof text);
    } else {
        inet_ntop(AF_INET6, bytes.data(), text, sizeof text);
    }
    return text;
}

TrustedProxies::TrustedProxies(const std::vector<std::string>& cidrs) {
    for (const std::string& cidr : cidrs) {
        const std::size_t slash = cidr.find('/');
        const auto base = IpAddress::Parse(cidr.substr(0, slash));
        const bool v4 = cidr.find(':') == std::string::npos;
        int bits = v4 ? 32 : 128;
        if (base && slash != std::string::npos) {
            const std::string digits = cidr.substr(slash + 1);
            // At most three digits keep std::stoi from overflowing; anything else becomes -1,
            // which the range check below rejects.
            const bool numeric = !digits.empty() && digits.size() <= 3 &&
                                 digits.find_first_not_of("0123456789") == std::string::npos;
            bits = numeric ? std::stoi(digits) : -1;
        }
        if (!base || bits < 0 || bits > (v4 ? 32 : 128)) {
            throw std::invalid_argument("not an address or CIDR range: " + cidr);
        }
        m_ranges.push_back({*base, v4 ? bits + 96 : bits});
    }
}

bool TrustedProxies::Contains(const IpAddress& address) const {
    for (const Range& range : m_ranges) {
        bool inside = true;
        for (int bit = 0; bit < range.bits && inside; ++bit) {
            const auto i = static_cast<std::size_t>(bit / 8);
            const auto mask = static_cast<std::uint8_t>(0x80 >> (bit % 8));
            inside = (address.bytes[i] & mask) == (range.base.bytes[i] & mask);
        }
        if (inside) return true;
    }
    return false;
}

std::string TrustedProxies::Client(const std::string& peer, const std::string& forwardedFor,
                                   const std::string& forwarded) const {
    const auto peerAddress = IpAddress::Parse(peer);
    if (!peerAddress || !Contains(*peerAddress)) return peer;
    std::vector<std::string> hops;
    if (!forwardedFor.empty()) {
        hops = Split(forwardedFor, ',');
    } else if (!forwarded.empty()) {
        for (const std::string& element : Split(forwarded, ',')) {
            hops.push_back(ForwardedFor(element));
        }
    }
    std::string client = peer;
    for (auto it = hops.rbegin(); it != hops.rend(); ++it) {
        const auto hop = IpAddress::Parse(*it);
        if (!hop) break;  // a name or an obfuscated token: nothing beyond it can be trusted
        client = hop->ToString();
        if (!Contains(*hop)) break;
    }
    return client;
}

}  // namespace ordelin::server
