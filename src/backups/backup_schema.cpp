/*
 * Compares the schema of a backup with that of a reference database and names what differs beyond
 * the accepted forms. A Schema opens one file read-only, loads its sqlite_master rows once and
 * asks SQLite for columns and index details on demand. objetos_ajenos walks the copy's objects and
 * sends those with a counterpart through accepted, which picks the rule by kind.
 * tablas_incompletas walks the other way, from the reference's tables to the copy. Definitions are
 * split by tokens before they are compared, and normalised and words build on that split.
 */
#include "backups/backup_schema.hpp"

#include <cctype>
#include <map>
#include <optional>
#include <set>
#include <stdexcept>
#include <string_view>

#include "backups/backup_internal.hpp"
#include "backups/sqlite_handle.hpp"
#include "clinical/database.hpp"

namespace ostrevia::backups {

namespace {

using Cell = std::optional<std::string>;
using Rows = std::vector<std::vector<Cell>>;

// Lets a unique_ptr release the statement on each way out of query, the throwing ones included.
struct StmtFinalize {
    void operator()(sqlite3_stmt *s) const { sqlite3_finalize(s); }
};

// Runs one statement and returns its rows as text. A NULL becomes an empty Cell, which is how the
// rules below recognise an index that has no definition.
Rows query(sqlite3 *db, const char *sql, const std::vector<std::string> &params = {}) {
    sqlite3_stmt *raw = nullptr;
    if (sqlite3_prepare_v2(db, sql, -1, &raw, nullptr) != SQLITE_OK)
        throw std::runtime_error(sqlite3_errmsg(db));
    const std::unique_ptr<sqlite3_stmt, StmtFinalize> stmt(raw);
    // SQLite numbers parameters from 1, so params[0] is bound at position 1. SQLITE_TRANSIENT
    // makes SQLite keep its own copy of the text.
    for (std::size_t i = 0; i < params.size(); ++i) {
        sqlite3_bind_text(raw, static_cast<int>(i + 1), params[i].c_str(),
                          static_cast<int>(params[i].size()), SQLITE_TRANSIENT);
    }
    Rows out;
    int rc = SQLITE_ROW;
    while ((rc = sqlite3_step(raw)) == SQLITE_ROW) {
        std::vector<Cell> row;
        for (int i = 0; i < sqlite3_column_count(raw); ++i) {
            // Numbers arrive converted to text, so flags are compared with "0" and "1" later on.
            // The pointer is valid only until the next step, hence the immediate copy into a Cell.
            const auto *text = sqlite3_column_text(raw, i);
            row.push_back(text ? Cell(reinterpret_cast<const char *>(text)) : std::nullopt);
        }
        out.push_back(std::move(row));
    }
    // The loop also ends on an error. Without this check a read that broke off would look like a
    // shorter schema, and the objects after the break would go unchecked.
    if (rc != SQLITE_DONE)
        throw std::runtime_error(sqlite3_errmsg(db));
    return out;
}

std::string upper(std::string_view s) {
    std::string out(s);
    for (auto &c : out)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return out;
}

// Bytes from 0x80 up count as name characters, so a name with UTF-8 letters stays one token.
bool name_char(unsigned char c) {
    return std::isalnum(c) || c == '_' || c == '$' || c >= 0x80;
}

// One piece of SQL text: a word (keyword or name, in capitals; a quoted name without its
// quotes), a string literal as written, or one punctuation character.
struct Token {
    bool word;
    std::string text;
};

// The tokens of `sql`, without whitespace and comments.
std::vector<Token> tokens(std::string_view sql) {
    std::vector<Token> out;
    std::size_t i = 0;
    while (i < sql.size()) {
        const auto c = static_cast<unsigned char>(sql[i]);
        if (std::isspace(c)) {
            ++i;
        } else if (sql.substr(i, 2) == "--") {
            // A comment without an end runs to the end of the text. npos needs its own case: npos
            // + 1 wraps to 0 and the scan would start over for ever.
            const auto end = sql.find('\n', i);
            i = end == std::string_view::npos ? sql.size() : end + 1;
        } else if (sql.substr(i, 2) == "/*") {
            const auto end = sql.find("*/", i + 2);
            i = end == std::string_view::npos ? sql.size() : end + 2;
        } else if (c == '\'' || c == '"' || c == '`' || c == '[') {
            // A doubled closing quote stands for itself (not in brackets).
            const char close = c == '[' ? ']' : static_cast<char>(c);
            std::string inside;
            std::size_t j = i + 1;
            while (j < sql.size()) {
                // For "a""b" the inner pair adds one quote and j skips both, giving a"b. A single
                // closing quote ends the loop with j on it, so i = j + 1 continues behind it.
                if (sql[j] == close) {
                    if (close != ']' && j + 1 < sql.size() && sql[j + 1] == close) {
                        inside += close;
                        j += 2;
                        continue;
                    }
                    break;
                }
                inside += sql[j++];
            }
            // Only single quotes make a literal, which keeps its letter case. The other quotings
            // yield words in capitals, so "Name", [name] and name compare equal.
            if (c == '\'')
                out.push_back({false, "'" + inside + "'"});
            else
                out.push_back({true, upper(inside)});
            i = j + 1;
        } else if (name_char(c)) {
            std::size_t j = i;
            while (j < sql.size() && name_char(static_cast<unsigned char>(sql[j])))
                ++j;
            out.push_back({true, upper(sql.substr(i, j - i))});
            i = j;
        } else {
            out.push_back({false, std::string(1, static_cast<char>(c))});
            ++i;
        }
    }
    return out;
}

// The definition with whitespace, comments, letter case and the quoting of names evened out.
std::string normalised(const std::string &sql) {
    std::string out;
    // Tokens are joined by one space: create table "x"(a) and CREATE TABLE x ( a ) both give
    // CREATE TABLE X ( A ).
    for (const Token &t : tokens(sql))
        out += (out.empty() ? "" : " ") + t.text;
    return out;
}

// The distinct words of a definition, for the subset test in table_accepted; their order and
// repetition play no part.
std::set<std::string> words(const std::string &sql) {
    std::set<std::string> out;
    for (const Token &t : tokens(sql)) {
        if (t.word)
            out.insert(t.text);
    }
    return out;
}

// One row of sqlite_master; sql is empty for the indexes SQLite makes itself.
struct Object {
    std::string type;
    std::string name;
    std::string table;
    Cell sql;
};

struct Column {
    std::string type;
    std::string pk;
    std::string hidden;
    bool operator==(const Column &) const = default;
};

// What decides whether an index of another definition is harmless.
struct IndexForm {
    bool unique = false;
    bool plain = false; // made by CREATE INDEX, not partial, plain columns in binary order
};

// The schema of one database file, read through a connection of its own.
class Schema {
  public:
    explicit Schema(const std::string &path) : db_(open_database(path, SQLITE_OPEN_READONLY)) {
        for (auto &row : query(db_.get(), "SELECT type, name, tbl_name, sql FROM sqlite_master "
                                          "ORDER BY rowid")) {
            objects_.push_back(
                {row[0].value_or(""), row[1].value_or(""), row[2].value_or(""), std::move(row[3])});
            // Positions are stored rather than pointers, because objects_ may move its elements
            // while it grows.
            index_[key(objects_.back().type, objects_.back().name)] = objects_.size() - 1;
        }
    }

    const std::vector<Object> &objects() const { return objects_; }

    // The kind must match exactly, the name without regard to ASCII letter case. The pointer leads
    // into objects_ and lasts as long as this Schema.
    const Object *find(const std::string &type, const std::string &name) const {
        const auto it = index_.find(key(type, name));
        return it == index_.end() ? nullptr : &objects_[it->second];
    }

    // The table's columns by name in small letters; hidden: 0, or the kind of computed column.
    std::map<std::string, Column> columns(const std::string &table) const {
        std::map<std::string, Column> out;
        for (const auto &row : query(db_.get(),
                                     "SELECT name, upper(type), pk, hidden FROM "
                                     "pragma_table_xinfo(?)",
                                     {table})) {
            out[backups_internal::lower(row[0].value_or(""))] = {
                row[1].value_or(""), row[2].value_or(""), row[3].value_or("")};
        }
        return out;
    }

    // An index that is not listed exactly once for the table keeps the default form, whose plain
    // is false, so accepted refuses it.
    IndexForm index_form(const std::string &table, const std::string &index) const {
        IndexForm form;
        const auto listed = query(db_.get(),
                                  "SELECT \"unique\", origin, partial FROM pragma_index_list(?) "
                                  "WHERE lower(name) = lower(?)",
                                  {table, index});
        if (listed.size() != 1)
            return form;
        form.unique = listed[0][0] == Cell("1");
        form.plain = listed[0][1] == Cell("c") && listed[0][2] == Cell("0");
        for (const auto &key_column : query(db_.get(),
                                            "SELECT cid, upper(coll) FROM pragma_index_xinfo(?) "
                                            "WHERE key = 1",
                                            {index})) {
            // cid -2: an expression; -1: the rowid.
            form.plain = form.plain && std::stoll(key_column[0].value_or("-2")) >= 0 &&
                         key_column[1] == Cell("BINARY");
        }
        return form;
    }

  private:
    // The line break keeps kind and name apart within one map key.
    static std::string key(const std::string &type, const std::string &name) {
        return type + "\n" + backups_internal::lower(name);
    }

    DbHandle db_;
    std::vector<Object> objects_;
    std::map<std::string, std::size_t> index_;
};

std::string nombre(const Object &o) {
    const char *kind = o.type == "table"     ? "tabla"
                       : o.type == "index"   ? "índice"
                       : o.type == "trigger" ? "disparador"
                       : o.type == "view"    ? "vista"
                                             : "objeto";
    return std::string(kind) + " «" + o.name + "»";
}

// Two tests must pass: the words of the copy's definition are a subset of the reference's, and its
// columns match. If the reference has no UNIQUE, a copy with "a TEXT UNIQUE" is refused at that
// word.
bool table_accepted(const Object &o, const Schema &copy, const Object &r, const Schema &ref) {
    if (!o.sql || !r.sql)
        return false;
    const auto allowed = words(*r.sql);
    for (const auto &w : words(*o.sql)) {
        if (allowed.count(w) == 0)
            return false;
    }
    const auto reference = ref.columns(r.name);
    // Only the copy's columns are walked, so a missing column passes here while an additional or
    // different one does not.
    for (const auto &[name, column] : copy.columns(o.name)) {
        const auto it = reference.find(name);
        if (it == reference.end() || !(it->second == column))
            return false;
    }
    return true;
}

// An index SQLite made for a key or unique column of a table (it has no definition of its own):
// it goes with the table's definition, which is checked with the table. An earlier form of a
// table may have one the current form lacks (a key of a rowid table).
bool key_index_accepted(const Object &o, const Schema &ref) {
    // For a table Citas the name in small letters must begin with "sqlite_autoindex_citas_", and
    // the reference must have that table.
    return o.type == "index" && !o.sql &&
           backups_internal::lower(o.name).rfind(
               "sqlite_autoindex_" + backups_internal::lower(o.table) + "_", 0) == 0 &&
           ref.find("table", o.table) != nullptr;
}

// A trigger of ours in an earlier version's form, which bringing the copy up to date drops and
// makes again before the copy is checked a second time.
bool trigger_remade(const Object &o, const Schema &copy) {
    std::vector<std::string> columns;
    for (const auto &[name, column] : copy.columns("pacientes_actuales"))
        columns.push_back(name);
    // Only the copy's trigger name is lowered here, so the names from Database have to be in small
    // letters to match.
    for (const auto &name : Database::disparadores_rehechos(columns)) {
        if (backups_internal::lower(o.name) == name)
            return true;
    }
    return false;
}

// The order of the tests matters: the table an object belongs to is checked before anything else,
// and remade triggers are let through before the comparison of definitions, which their earlier
// text would fail.
bool accepted(const Object &o, const Schema &copy, const Object &r, const Schema &ref) {
    if (backups_internal::lower(o.table) != backups_internal::lower(r.table))
        return false;
    if (o.type == "table")
        return table_accepted(o, copy, r, ref);
    if (o.type == "trigger" && trigger_remade(o, copy))
        return true;
    // When either side has no definition, both must lack it and the object must be an automatic
    // key index.
    if (!o.sql || !r.sql)
        return key_index_accepted(o, ref) && !r.sql;
    // The kinds are listed so that an object of some other kind is refused even when its text
    // matches.
    if (normalised(*o.sql) == normalised(*r.sql))
        return o.type == "index" || o.type == "trigger" || o.type == "view";
    if (o.type != "index")
        return false;
    // Only an index with a differing definition gets this far; its form then decides instead of
    // its text.
    const IndexForm form = copy.index_form(o.table, o.name);
    return form.plain && form.unique == ref.index_form(r.table, r.name).unique;
}

} // namespace

// An object without a counterpart in the reference is still accepted if it is an automatic index
// of a known table.
std::vector<std::string> objetos_ajenos(const std::string &copia, const std::string &referencia) {
    const Schema copy(copia);
    const Schema ref(referencia);
    std::vector<std::string> out;
    for (const Object &o : copy.objects()) {
        const Object *r = ref.find(o.type, o.name);
        if (r ? !accepted(o, copy, *r, ref) : !key_index_accepted(o, ref))
            out.push_back(nombre(o));
    }
    return out;
}

std::vector<std::string> tablas_incompletas(const std::string &copia,
                                            const std::string &referencia) {
    const Schema copy(copia);
    const Schema ref(referencia);
    std::vector<std::string> out;
    for (const Object &r : ref.objects()) {
        if (r.type != "table")
            continue;
        // Presence alone is tested: the table by name, then each reference column by its name in
        // small letters.
        bool complete = copy.find("table", r.name) != nullptr;
        if (complete) {
            const auto present = copy.columns(r.name);
            for (const auto &[name, column] : ref.columns(r.name))
                complete = complete && present.count(name) > 0;
        }
        if (!complete)
            out.push_back(nombre(r));
    }
    return out;
}

std::string enumerar(const std::vector<std::string> &nombres, std::size_t limite) {
    const std::size_t shown = std::min(nombres.size(), limite);
    std::string out;
    // " y " joins the last name only when the list is complete. Seven names a to g with a limit of
    // 5 give "a, b, c, d, e y 2 más".
    for (std::size_t i = 0; i < shown; ++i) {
        if (i > 0)
            out += (i + 1 == shown && shown == nombres.size()) ? " y " : ", ";
        out += nombres[i];
    }
    if (shown < nombres.size())
        out += " y " + std::to_string(nombres.size() - shown) + " más";
    return out;
}

} // namespace ostrevia::backups
