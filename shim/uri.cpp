// SPDX-License-Identifier: Apache-2.0
// Windows::Foundation::Uri: the parse of an absolute address into its parts.
//
// Accepted: scheme ":" ( "//" authority path-and-rest | rest ), where the
// scheme starts with a letter and goes on with letters, digits, "+", "-" or
// ".", the authority is [userinfo "@"] host [":" port], and the host is a
// name or a bracketed IPv6 literal. http and https need an authority with a
// host. Nothing is decoded or re-escaped.
#include <string>

#include "shim/Windows.Foundation.h"

namespace Windows::Foundation {

namespace {

using Platform::Ref;
using Platform::String;

// Each refusal in the constructor ends here. Since it does not return, the lines after a failed
// check can rely on what was checked: raw[0] is read once the text is known not to be empty.
[[noreturn]] void malformed() {
    throw Platform::InvalidArgumentException(
        Platform::Details::uncheckedString(u"The text is not a valid absolute URI."));
}

bool isAsciiLetter(char16_t c) {
    return (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z');
}

bool isDigit(char16_t c) {
    return c >= u'0' && c <= u'9';
}

char16_t lower(char16_t c) {
    return (c >= u'A' && c <= u'Z') ? static_cast<char16_t>(c - u'A' + u'a') : c;
}

std::u16string lowered(std::u16string text) {
    for (char16_t& c : text) {
        c = lower(c);
    }
    return text;
}

// Code units from 0x80 up pass unchecked, so a non-ASCII name is kept as written. ":", "@", "/"
// and the brackets are absent from the list because they delimit the parts of an authority.
bool isHostCharacter(char16_t c) {
    if (isAsciiLetter(c) || isDigit(c) || c >= 0x80) {
        return true;
    }
    return std::u16string_view(u"-._~%!$&'()*+,;=").find(c) != std::u16string_view::npos;
}

Ref<String> make(const std::u16string& text) {
    return Platform::ref_new<String>(text.c_str(), static_cast<unsigned int>(text.size()));
}

}  // namespace

Uri::Uri(Ref<String> text) {
    if (!text || text->IsEmpty()) {
        malformed();
    }
    const std::u16string raw(text->Data(), text->Length());
    // Nothing is trimmed: a space or control character anywhere, even at either end, refuses the
    // whole text.
    for (char16_t c : raw) {
        if (c <= 0x20 || c == 0x7F) {
            malformed();
        }
    }
    // The first colon ends the scheme. In "a/b:c" that is index 3, and the loop below then refuses
    // the "/".
    const std::size_t colon = raw.find(u':');
    if (colon == std::u16string::npos || colon == 0 || !isAsciiLetter(raw[0])) {
        malformed();
    }
    for (std::size_t i = 1; i < colon; ++i) {
        const char16_t c = raw[i];
        if (!isAsciiLetter(c) && !isDigit(c) && c != u'+' && c != u'-' && c != u'.') {
            malformed();
        }
    }
    const std::u16string scheme = lowered(raw.substr(0, colon));
    const bool web = scheme == u"http" || scheme == u"https";
    // -1 stands for no known default, and it stays in port_ when such a scheme is given without a
    // port.
    const int defaultPort = scheme == u"http" ? 80 : scheme == u"https" ? 443 : -1;

    std::u16string userInfo;
    std::u16string host;
    std::u16string portText;
    std::u16string rest;
    // For a text ending in its colon, colon + 1 equals the length, which compare accepts; the
    // empty remainder differs from "//".
    const bool hierarchical = raw.compare(colon + 1, 2, u"//") == 0;
    if (hierarchical) {
        const std::size_t start = colon + 3;
        std::size_t end = raw.find_first_of(u"/?#", start);
        if (end == std::u16string::npos) {
            end = raw.size();
        }
        std::u16string authority = raw.substr(start, end - start);
        rest = raw.substr(end);
        // The last "@" splits, so "a@b@h" has the host "h". The user info keeps its "@", which
        // lets the address be rebuilt by plain joining.
        const std::size_t at = authority.rfind(u'@');
        if (at != std::u16string::npos) {
            userInfo = authority.substr(0, at + 1);
            authority.erase(0, at + 1);
        }
        std::size_t hostEnd = 0;
        if (!authority.empty() && authority[0] == u'[') {
            hostEnd = authority.find(u']');
            if (hostEnd == std::u16string::npos || hostEnd == 1) {
                malformed();
            }
            for (std::size_t i = 1; i < hostEnd; ++i) {
                const char16_t c = authority[i];
                if (!isDigit(c) && c != u':' && c != u'.' &&
                    !((lower(c) >= u'a' && lower(c) <= u'f'))) {
                    malformed();
                }
            }
            // Moves past the "]" so that the host keeps its brackets and the next character must
            // start the port.
            ++hostEnd;
        } else {
            hostEnd = authority.find(u':');
            if (hostEnd == std::u16string::npos) {
                hostEnd = authority.size();
            }
            for (std::size_t i = 0; i < hostEnd; ++i) {
                if (!isHostCharacter(authority[i])) {
                    malformed();
                }
            }
        }
        host = lowered(authority.substr(0, hostEnd));
        if (hostEnd < authority.size()) {
            if (authority[hostEnd] != u':') {
                malformed();
            }
            portText = authority.substr(hostEnd + 1);
            // Five digits give at most 99999, so the sum below cannot overflow an int. A lone ":"
            // leaves the text empty and counts as no port.
            if (portText.size() > 5) {
                malformed();
            }
            for (char16_t c : portText) {
                if (!isDigit(c)) {
                    malformed();
                }
            }
        }
        if (host.empty() && (web || !userInfo.empty() || !portText.empty())) {
            malformed();
        }
    } else {
        if (web) {
            malformed();
        }
        rest = raw.substr(colon + 1);
    }

    port_ = defaultPort;
    if (!portText.empty()) {
        int value = 0;
        for (char16_t c : portText) {
            value = value * 10 + (c - u'0');
        }
        if (value > 65535) {
            malformed();
        }
        port_ = value;
    }

    std::size_t queryAt = rest.find_first_of(u"?#");
    std::u16string path = rest.substr(0, queryAt);
    std::u16string query;
    std::u16string fragment;
    if (queryAt != std::u16string::npos) {
        // The search starts at the first "?" or "#". For "/p#a?b" both positions are 2, so the
        // query is empty and the fragment is "#a?b".
        const std::size_t hash = rest.find(u'#', queryAt);
        if (rest[queryAt] == u'?') {
            query = rest.substr(
                queryAt, hash == std::u16string::npos ? std::u16string::npos : hash - queryAt);
        }
        if (hash != std::u16string::npos) {
            fragment = rest.substr(hash);
        }
    }
    // A web address without a path gets "/", so "h?q" is rebuilt as "h/?q".
    if (hierarchical && path.empty() && web) {
        path.push_back(u'/');
    }

    std::u16string absolute = scheme + u":";
    if (hierarchical) {
        absolute += u"//" + userInfo + host;
        // Port 80 of http and 443 of https are left out of the rebuilt address; another port is
        // written with the digits given.
        if (!portText.empty() && port_ != defaultPort) {
            absolute += u":" + portText;
        }
    }
    absolute += path + query + fragment;

    // The fields are filled after the last check. User info and fragment get no field here and
    // live on inside the two full texts.
    raw_ = make(raw);
    absolute_ = make(absolute);
    scheme_ = make(scheme);
    host_ = make(host);
    path_ = make(path);
    query_ = make(query);
}

}  // namespace Windows::Foundation
