// Letter case of the ASCII text the proxy compares without regard to it:
// host names, above all. Bytes outside A-Z are left as they are, whatever
// the locale.
#ifndef SHOAL_ASCII_H
#define SHOAL_ASCII_H

#include <string>

// __text with A-Z made a-z.
inline std::string toLowerAscii(std::string __text) {
    for (char& c : __text)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return __text;
}

#endif
