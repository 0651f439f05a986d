#pragma once
// The user's language as the program needs it: a Windows language identifier
// derived from the locale, and the locale's decimal separator.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vesk {

// Language identifier of a locale name such as "de_DE.UTF-8" or "pt_BR";
// a language without a known territory gives the language's main one
// (de_BE -> 1031), anything unknown (also "C" and "POSIX") gives 1033.
uint16_t LangIDFromLocale(std::string_view Locale);

// The locale that names the user's language: the first non-empty of
// LC_ALL, LC_MESSAGES and LANG.
std::string UserMessagesLocale();

// The identifier of the user's language: the override when one is set,
// otherwise LangIDFromLocale(UserMessagesLocale()).
uint16_t UserDefaultLangID();
// Fixes the identifier (tests, the tool); nullopt returns to the locale.
void SetUserLangIDOverride(std::optional<uint16_t> LangID);

// The decimal separator of the user's numeric locale (LC_ALL, LC_NUMERIC,
// LANG), "." when it cannot be told.
std::string UserDecimalSeparator();

} // namespace vesk
