// The expression layout for the web client: the browser draws the logic of a computed signal
// from a small JSON text that lists the names and the logical keywords ("or", "and") of the
// signal's expression in text order, each with a nesting level and, for names, a contact flag.
//
// The web command "exp" reaches expression_layout through the signal buffer's text query: the
// buffer's creator gives it expression_layout_query() at construction (tm_buff_links). The
// answer is a new text owned by the caller, empty when no layout can be given.
//
// Threads: any web server thread while the engine runs. The buffer's prototype parser is shared
// with configuration loads, so the call holds config_mutex() (tm_config_load.h) while it uses
// it; the identifier map and the expression texts no longer change once the load is over.
#pragma once

#include <string>
#include <vector>

class i_text_query;
class tm_buff;

// The layout of the signal's expression: {"lvls":L,"lns":[{"n":..,"l":..,"v":..},...]} without
// blanks. Empty when the identifier is not a signal, when the signal does not have exactly one
// expression text, when the buffer has no prototype parser, or when the parser refuses the text.
std::string expression_layout(tm_buff& buff, const std::string& ident);

// The text query that answers with expression_layout; one instance for the process, valid until
// it ends, for any number of buffers.
i_text_query& expression_layout_query();

// The layout of an expression text given the variables it uses (any order; the parser answers
// them in name order). Never fails; a text without names or keywords gives "lvls" 1 and an
// empty "lns".
std::string expression_layout_text(const std::string& text, const std::vector<std::string>& used);
