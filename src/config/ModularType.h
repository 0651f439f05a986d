#pragma once
// Token kinds of the configuration language.
#include <cstdint>

namespace vesk {

enum TMEToken : uint8_t {
    CTI_EOF,
    CTI_WhiteSpace,
    CTI_NewLine,
    CTI_Identifier,
    CTI_Comment,
    CTI_EndCommand, // reserved; the tokenizer never produces it
    CTI_OpenRound,
    CTI_CloseRound,
    CTI_OpenBracket,
    CTI_CloseBracket,
    CTI_Integer,
    CTI_Real,
    CTI_HexInt,
    CTI_String,
    CTI_Assignment,
    CTI_Equal,
    CTI_Plus,
    CTI_Minus,
    CTI_Divide,
    CTI_Multiply,
    CTI_Colon,
    CTI_Semicolon,
    CTII_var,
    CTI_BooleanTrue,
    CTI_BooleanFalse,
    CTII_and,
    CTII_end,
    CTII_function,
    CTII_shl,
    CTII_shr,
    CTII_then,
    CTII_xor,
};

} // namespace vesk
