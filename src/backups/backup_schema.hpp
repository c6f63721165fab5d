#pragma once
// The schema of a SQLite backup compared with the one this version makes, before it is restored:
// a file from the backups folder may carry triggers, views or tables of someone else's, which
// would run or collect data in the live database once restored.
//
// The reference is a fresh database that this version's own schema code made (so the rule never
// drifts from the code). A backup is accepted when each of its objects is one of the reference's,
// of the same kind and on the same table, and
// - a trigger or view has the same definition (whitespace, letter case and quoting aside);
// - an index has the same definition, or is an earlier version's index of that name (the
//   schema code never replaces an existing index): plain columns of its table in binary order,
//   not partial, unique exactly when this version's is;
// - a table's columns are columns of this version's table with the same type, key and kind (no
//   computed columns), and its definition uses no word that this version's definition of the
//   table lacks (no check, reference, collation or conflict clause of its own). Columns and
//   tables may be missing: earlier versions lacked them, and the schema code adds them. The
//   indexes SQLite itself makes for a table's keys go with the table.

#include <string>
#include <vector>

namespace ostrevia::backups {

// The objects of the database `copia` that the rule refuses, each named in Spanish with its
// kind ("disparador «x»", "tabla «y»"), in the order of its schema; empty when all are accepted.
// Throws std::runtime_error when either file cannot be read.
std::vector<std::string> objetos_ajenos(const std::string &copia, const std::string &referencia);

// The reference's tables that `copia` lacks, or of which it lacks a column ("tabla «x»"): after
// the schema code ran on the copy, an earlier form it could not bring up to date. Throws
// std::runtime_error when either file cannot be read.
std::vector<std::string> tablas_incompletas(const std::string &copia,
                                            const std::string &referencia);

// "a, b y c", at most `limite` names followed by "y N más".
std::string enumerar(const std::vector<std::string> &nombres, std::size_t limite = 5);

} // namespace ostrevia::backups
