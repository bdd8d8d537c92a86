#pragma once

// Settings live in the item graph: a setting is the `global` item whose value is its
// key, connected to the one `global_value` item whose value is the setting's text.
// Value items are shared by every key that holds the same text, so changing a
// setting connects its key to another value item, which replaces the old one. A
// run-time value has the same shape under `vglobal` and is never saved.
//
// A setting is missing when no `global` item of its key exists; a key item that
// exists without a value is not missing, it reads as the empty text.

#include "data/Data.h"

#include <QtGlobal>

#include <string>

// Declares `global`, `vglobal`, `global_value`, `wish_list_item` and
// `wish_list_item_enabled`, relates them and has the data saver keep the settings
// (with their values) and the wish list. Called once per process, by the main
// window after the server connection has declared its types; `dataSaver` must exist.
void DeclareSettingsTypes();

// Settings (`global`). None of the readers creates a key item.
bool HasSetting(const std::string& i_key);
// The value item of the setting; null when the setting is missing or has no value.
ItemPtr GetSettingValue(const std::string& i_key);
// The setting's text; empty when missing or without a value.
std::string GetSetting(const std::string& i_key);
// A yes/no setting is on exactly when its text is "yes".
bool IsSettingOn(const std::string& i_key);
// Creates the key when missing and connects it to the value item of i_value.
void SetSetting(const std::string& i_key, const std::string& i_value);

// Numbers kept as text (settings, run-time values, the node's own state) are all
// read by one rule: white space at the start is skipped, then an optional sign and
// the decimal digits up to the first character that cannot continue the number;
// whatever follows is ignored ("12abc" is 12). Text without such a number, or with
// one that does not fit the width asked for ("-1" as an unsigned number, "70000" as
// a port), has no number: the readers say so and never stop the program, which the
// graph's own AsInt would do.
bool ReadLeadingNumber(const std::string& i_text, int& o_number);
bool ReadLeadingNumber(const std::string& i_text, unsigned int& o_number);
bool ReadLeadingNumber(const std::string& i_text, quint16& o_number);

// A numeric setting by that rule: false when the setting is missing, has no value
// or holds no number; text without a number is also reported by a line in the log
// area ip_logArea that names the setting and its text.
bool ReadNumberSetting(const std::string& i_key, int& o_number, const char* ip_logArea);
// The same with the setting's default for each of those cases.
int GetNumberSetting(const std::string& i_key, int i_default, const char* ip_logArea);
unsigned int GetNumberSetting(const std::string& i_key, unsigned int i_default, const char* ip_logArea);

// The peer listening port when none is stored.
constexpr quint16 DEFAULT_LISTENING_PORT = 2235;
// The `listening_port` setting as a port: 0 when it has no value, and
// DEFAULT_LISTENING_PORT, with *op_valid false, when its text holds no port number.
quint16 GetListeningPortSetting(bool* op_valid = nullptr);

// Run-time values (`vglobal`): the same, never saved.
bool HasRunTimeValue(const std::string& i_key);
std::string GetRunTimeValue(const std::string& i_key);
void SetRunTimeValue(const std::string& i_key, const std::string& i_value);
