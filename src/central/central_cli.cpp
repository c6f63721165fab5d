/*
 * Turns the operator's command line into calls on CentralService and reports each outcome as a
 * message plus an exit status. run_command picks a handler by name; a handler checks its options
 * with parse_options, looks them up with option, reads a password through read_secret where one is
 * needed and only then calls the service. Bad usage therefore ends before a password is asked for.
 * Results go to `out`, while refusals, usage lines and prompts go to `err`, so the output can be
 * piped. initialise_if_empty is also reachable as a command and generates its own password.
 */
#include "central/central_cli.hpp"

#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <iostream>
#include <map>
#include <optional>

#include "central/central_service.hpp"
#include "util/base64.hpp"
#include "util/files.hpp"
#include "util/random.hpp"
#include "util/text.hpp"

namespace fs = std::filesystem;

namespace ostrevia::central {

namespace {

// --name value pairs; false (with the reason on err) for anything else.
bool parse_options(const std::vector<std::string> &args, const std::vector<std::string> &known,
                   std::map<std::string, std::string> &out, std::ostream &err) {
    // Takes an option name and its value in one pass: the inner ++i skips the value, so values are
    // not compared with `known`. With `--id --nombre Sur`, --id gets the value "--nombre" and
    // "Sur" is then refused as an unknown option.
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string &a = args[i];
        if (std::find(known.begin(), known.end(), a) == known.end()) {
            err << "Opción desconocida: " << a << std::endl;
            return false;
        }
        // A name in last place has no value to take; without this test args[++i] below would read
        // past the end of the vector.
        if (i + 1 >= args.size()) {
            err << "Falta el valor de " << a << std::endl;
            return false;
        }
        // A repeated option keeps its last value. Pairs parsed before an error stay in `out`, so
        // callers must not use the map after a false return.
        out[a] = args[++i];
    }
    return true;
}

// Keeps a missing option apart from one given as empty text: `--nombre ""` yields an empty string,
// which passes the presence tests of the handlers.
std::optional<std::string> option(const std::map<std::string, std::string> &o,
                                  const std::string &name) {
    const auto it = o.find(name);
    if (it == o.end())
        return std::nullopt;
    return it->second;
}

// One line of `in`; at a terminal, asked with `prompt` and without echo.
std::optional<std::string> read_secret(std::istream &in, bool terminal, const std::string &prompt,
                                       std::ostream &err) {
    termios saved{};
    // Echo is switched off only when the current settings could be read, since those are what gets
    // restored afterwards. If tcgetattr fails, the prompt still appears and the line is read with
    // the terminal as it is. The settings belong to the process's standard input, so `terminal`
    // must be true only when `in` reads from there.
    const bool hide = terminal && ::tcgetattr(STDIN_FILENO, &saved) == 0;
    // Flushed by hand because no newline follows the prompt.
    if (terminal)
        err << prompt << std::flush;
    if (hide) {
        termios quiet = saved;
        // Changes a copy, so `saved` keeps the settings to put back. The cast makes the complement
        // run in the unsigned flag type, clearing the ECHO bit and leaving the other flags as they
        // were.
        quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        ::tcsetattr(STDIN_FILENO, TCSANOW, &quiet);
    }
    std::string line;
    // End of input with nothing read gives false. An empty line, or a last line without its
    // newline, still counts as read, so an empty password reaches the caller as a value and not as
    // nullopt.
    const bool got = static_cast<bool>(std::getline(in, line));
    if (hide) {
        ::tcsetattr(STDIN_FILENO, TCSANOW, &saved);
        // The user's Enter was not echoed either, so the cursor still stands on the prompt's line.
        // This block comes before the test of `got` so that the terminal is restored at end of
        // input too.
        err << std::endl;
    }
    if (!got)
        return std::nullopt;
    // Text with Windows line endings leaves a '\r' once getline has dropped the '\n'; kept, it
    // would become part of the password.
    if (!line.empty() && line.back() == '\r')
        line.pop_back();
    return line;
}

// Creates a clinic, with PostgreSQL credentials when the options describe a database. Gives 2 for
// usage errors, and 1 when the password is missing or the service refuses.
int crear_clinica(CentralService &s, const std::vector<std::string> &args, std::istream &in,
                  bool terminal, std::ostream &out, std::ostream &err) {
    std::map<std::string, std::string> o;
    if (!parse_options(args,
                       {"--id", "--nombre", "--db-host", "--db-port", "--db-name", "--db-user"}, o,
                       err)) {
        return 2;
    }
    const auto id = option(o, "--id");
    const auto nombre = option(o, "--nombre");
    if (!id || !nombre) {
        err << "Uso: crear-clinica --id ID --nombre NOMBRE [--db-host SERVIDOR --db-port PUERTO "
               "--db-name BASE --db-user USUARIO]"
            << std::endl;
        return 2;
    }
    std::optional<DbCredentials> db;
    // Naming a user, a server or a database is what asks for credentials, and only then is a
    // password read. Otherwise `db` stays empty and `in` is not touched, so a script need not
    // supply a line.
    if (option(o, "--db-user") || option(o, "--db-host") || option(o, "--db-name")) {
        DbCredentials d;
        // Parts not given go to the service as empty strings; credenciales_db, in contrast,
        // insists on server, database and user itself.
        d.host = option(o, "--db-host").value_or("");
        d.port = option(o, "--db-port").value_or("");
        d.database = option(o, "--db-name").value_or("");
        d.user = option(o, "--db-user").value_or("");
        const auto password = read_secret(in, terminal, "Contraseña de la base de datos: ", err);
        if (!password) {
            err << "No se recibió la contraseña de la base de datos" << std::endl;
            return 1;
        }
        d.password = *password;
        db = d;
    }
    const auto r = s.crear_clinica(*id, *nombre, db);
    (r.ok ? out : err) << r.message << std::endl;
    return r.ok ? 0 : 1;
}

// Creates an account from three required options and a password. The role is passed on as typed:
// the usage line names the expected values, but no comparison is made here.
int crear_cuenta(CentralService &s, const std::vector<std::string> &args, std::istream &in,
                 bool terminal, std::ostream &out, std::ostream &err) {
    std::map<std::string, std::string> o;
    if (!parse_options(
            args,
            {"--email", "--clinica", "--rol", "--nombre", "--consultorio", "--medico-asignado"}, o,
            err)) {
        return 2;
    }
    const auto email = option(o, "--email");
    const auto clinica = option(o, "--clinica");
    const auto rol = option(o, "--rol");
    if (!email || !clinica || !rol) {
        err << "Uso: crear-cuenta --email EMAIL --clinica ID --rol admin|medico|secretaria "
               "[--nombre NOMBRE] "
               "[--consultorio CONSULTORIO] [--medico-asignado EMAIL]"
            << std::endl;
        return 2;
    }
    const auto password = read_secret(in, terminal, "Contraseña: ", err);
    if (!password) {
        err << "No se recibió la contraseña" << std::endl;
        return 1;
    }
    // Without echo a typing slip goes unseen, so at a terminal the password is asked for twice.
    // Piped input needs just one line; asking again there would usually meet end of input and
    // refuse the account.
    if (terminal) {
        const auto again = read_secret(in, terminal, "Repetí la contraseña: ", err);
        if (!again || *again != *password) {
            err << "Las contraseñas no coinciden" << std::endl;
            return 1;
        }
    }
    // A missing name becomes an empty string, while --consultorio and --medico-asignado stay
    // optional values, so the service can tell "not given" from "empty".
    const auto r =
        s.crear_cuenta(*email, *password, *rol, *clinica, option(o, "--nombre").value_or(""),
                       option(o, "--consultorio"), option(o, "--medico-asignado"));
    (r.ok ? out : err) << r.message << std::endl;
    return r.ok ? 0 : 1;
}

// servidores --clinica ID [--registrar INSTALACION --nombre NOMBRE | --revocar INSTALACION]
int servidores(CentralService &s, const std::vector<std::string> &args, std::ostream &out,
               std::ostream &err) {
    std::map<std::string, std::string> o;
    if (!parse_options(args, {"--clinica", "--registrar", "--nombre", "--revocar"}, o, err))
        return 2;
    const auto clinica = option(o, "--clinica");
    const auto registrar = option(o, "--registrar");
    const auto revocar = option(o, "--revocar");
    // --nombre and --registrar must come together, and --registrar excludes --revocar. `--clinica
    // c1 --nombre Caja` is refused because nothing is being registered, whereas `--clinica c1`
    // alone passes and reaches the listing. This test is also what makes the dereference of
    // --nombre below valid.
    if (!clinica || (registrar && revocar) || (registrar && !option(o, "--nombre")) ||
        (!registrar && option(o, "--nombre"))) {
        err << "Uso: servidores --clinica ID [--registrar INSTALACION --nombre NOMBRE | "
               "--revocar INSTALACION]"
            << std::endl;
        return 2;
    }
    if (registrar) {
        const auto r = s.alta_servidor(*clinica, *registrar, *option(o, "--nombre"));
        if (!r.ok) {
            err << r.message << std::endl;
            return 1;
        }
        // The secret is shown this once: the central server keeps only its digest.
        out << r.message << std::endl << "Secreto del servidor: " << *r.value << std::endl;
        return 0;
    }
    if (revocar) {
        const auto r = s.baja_servidor(*clinica, *revocar);
        (r.ok ? out : err) << r.message << std::endl;
        return r.ok ? 0 : 1;
    }
    const auto lista = s.servidores(*clinica);
    // `value` may be dereferenced only after ok has been tested.
    if (!lista.ok) {
        err << lista.message << std::endl;
        return 1;
    }
    out << "Servidores de la clínica " << util::escape_control(*clinica) << " ("
        << lista.value->size() << "):" << std::endl;
    for (const auto &v : *lista.value) {
        // A row has four columns; a fifth appears for a revoked server, which is marked and not
        // left out. A server with no recorded start shows "nunca".
        out << "  " << util::escape_control(v.nombre) << "\t"
            << util::escape_control(v.installation_id) << "\tregistrado por "
            << util::escape_control(v.registrado_por) << " el " << v.registrado
            << "\túltimo inicio " << v.ultimo_inicio.value_or("nunca")
            << (v.revocado ? "\trevocado el " + *v.revocado : std::string()) << std::endl;
    }
    return 0;
}

// credenciales-db --clinica ID --db-host SERVIDOR [--db-port PUERTO] --db-name BASE
// --db-user USUARIO; the password on standard input.
int credenciales_db(CentralService &s, const std::vector<std::string> &args, std::istream &in,
                    bool terminal, std::ostream &out, std::ostream &err) {
    std::map<std::string, std::string> o;
    if (!parse_options(args, {"--clinica", "--db-host", "--db-port", "--db-name", "--db-user"}, o,
                       err)) {
        return 2;
    }
    const auto clinica = option(o, "--clinica");
    if (!clinica || !option(o, "--db-host") || !option(o, "--db-name") || !option(o, "--db-user")) {
        err << "Uso: credenciales-db --clinica ID --db-host SERVIDOR [--db-port PUERTO] "
               "--db-name BASE --db-user USUARIO"
            << std::endl;
        return 2;
    }
    const auto password = read_secret(in, terminal, "Contraseña de la base de datos: ", err);
    if (!password) {
        err << "No se recibió la contraseña de la base de datos" << std::endl;
        return 1;
    }
    // Filled by position, and these are all strings, so swapping two would still compile: host,
    // port, database, user, password. An omitted port goes as empty text, not as a request to keep
    // the present one.
    const DbCredentials db{*option(o, "--db-host"), option(o, "--db-port").value_or(""),
                           *option(o, "--db-name"), *option(o, "--db-user"), *password};
    const auto r = s.cambiar_credenciales_db(*clinica, db);
    (r.ok ? out : err) << r.message << std::endl;
    return r.ok ? 0 : 1;
}

// Both lists are read before anything is printed, so an exception from either call leaves `out`
// untouched. It is not caught here and goes up to the caller of run_command.
int listar(CentralService &s, std::ostream &out) {
    const auto clinicas = s.clinicas();
    const auto cuentas = s.cuentas();
    out << "Clínicas (" << clinicas.size() << "):" << std::endl;
    for (const auto &c : clinicas) {
        // Credentials print as user@host:port/database, for example `app@db1:5433/clinica`; with
        // an empty port the colon goes too, giving `app@db1/clinica`. The password is not part of
        // the row.
        out << "  " << util::escape_control(c.id) << "\t" << util::escape_control(c.nombre)
            << "\tgrupo " << c.grupo
            << (c.db ? "\tPostgreSQL " + c.db->user + "@" + c.db->host +
                           (c.db->port.empty() ? "" : ":" + c.db->port) + "/" + c.db->database
                     : std::string("\tsin base PostgreSQL"))
            << std::endl;
    }
    out << "Cuentas (" << cuentas.size() << "):" << std::endl;
    for (const auto &a : cuentas) {
        out << "  " << a.email << "\t" << a.role << "\t" << a.clinica_id << "\t"
            << (a.activo ? "activa" : "desactivada") << std::endl;
    }
    return 0;
}

// Clinic ids stored before ids were limited to letters, digits, "-" and "_": listed for the
// operator, never rewritten here (desktops refuse to sign in to them).
int revisar_ids(CentralService &s, std::ostream &out) {
    const auto cuentas = s.cuentas();
    std::vector<Clinic> malas;
    // The bad clinics are collected first because the heading prints their number before the rows.
    for (const auto &c : s.clinicas()) {
        if (!CentralService::plain_clinic_id(c.id))
            malas.push_back(c);
    }
    if (malas.empty()) {
        out << "Todos los identificadores de clínica son válidos." << std::endl;
        return 0;
    }
    out << "Clínicas cuyo identificador no cumple la regla (solo letras, números, '-' y '_', hasta "
           "64) ("
        << malas.size() << "):" << std::endl;
    for (const auto &c : malas) {
        // Shows how many accounts would have to be moved. Ids are compared exactly as stored; a
        // clinic without accounts shows "0 cuentas", and just 1 takes the singular.
        const auto n = std::count_if(cuentas.begin(), cuentas.end(),
                                     [&](const Account &a) { return a.clinica_id == c.id; });
        out << "  " << util::escape_control(c.id) << "\t" << util::escape_control(c.nombre)
            << "\tgrupo " << c.grupo << "\t" << n << (n == 1 ? " cuenta" : " cuentas") << std::endl;
    }
    out << "Las computadoras de las clínicas no inician sesión en ellas: cree una clínica con un "
           "identificador "
           "válido y mueva sus cuentas."
        << std::endl;
    // Bad ids still give 0: the status says that the check ran, so a script has to look at the
    // output for its result.
    return 0;
}

} // namespace

// The order is fixed: check that no clinic exists, write the password file, create the clinic,
// create the account. The password itself is not printed, just the path of its file, so captured
// output does not reveal it.
int initialise_if_empty(CentralService &s, const std::string &clinica_id, const std::string &nombre,
                        const std::string &email, std::ostream &out, std::ostream &err) {
    try {
        // Any existing clinic counts, not just one with `clinica_id`. This keeps a repeated run
        // from generating another password and writing it over the file that holds the first.
        if (!s.clinicas().empty()) {
            out << "El servidor central ya tiene clínicas: no se creó nada." << std::endl;
            return 0;
        }
    } catch (const std::exception &e) {
        // Storage that cannot be read is not taken for empty storage: the run ends with nothing
        // created.
        err << "No se pudo leer el almacenamiento: " << e.what() << std::endl;
        return 1;
    }
    // 18 random bytes: 24 characters of the URL-safe alphabet, no padding.
    const std::string password = util::base64url_encode(util::random_bytes(18));
    const fs::path file = fs::path(s.config().data_dir) / "admin-inicial.txt";
    // The file first: an account whose password nobody can read would be of no use.
    if (!util::write_private_file(file.string(),
                                  "Cuenta de administrador creada en el primer arranque del "
                                  "servidor central de Ostrevia.\nEmail: " +
                                      CentralService::normalise_email(email) +
                                      "\nContraseña: " + password + "\n")) {
        // Neither clinic nor account has been created yet, so the command can be run again once
        // the file can be written.
        err << "No se pudo escribir " << file.string() << std::endl;
        return 1;
    }
    auto clinic = s.crear_clinica(clinica_id, nombre, std::nullopt);
    // When the clinic is refused, its result takes the place of the account's, so both refusals
    // share the branch below and report their own message.
    auto account = clinic.ok ? s.crear_cuenta(email, password, "admin", clinica_id, "Administrador",
                                              std::nullopt, std::nullopt)
                             : clinic;
    if (!account.ok) {
        // The file describes an account that was not created, so it is removed. The error_code
        // form of remove does not throw on a file system error, so the reason for the refusal is
        // still printed.
        std::error_code ec;
        fs::remove(file, ec);
        err << account.message << std::endl;
        return 1;
    }
    out << "Primer arranque: se creó la clínica " << clinica_id << " y la cuenta de administrador "
        << CentralService::normalise_email(email) << "." << std::endl;
    out << "La contraseña está en " << file.string() << " (solo la puede leer su dueño)."
        << std::endl;
    return 0;
}

// Matches the command name exactly, case included. Longer commands have their own handler; the
// short ones are parsed in place by the same conventions. Exceptions that a handler lets through
// are not caught here.
int run_command(CentralService &s, const std::string &command, const std::vector<std::string> &args,
                std::istream &in, bool terminal, std::ostream &out, std::ostream &err) {
    if (command == "crear-clinica")
        return crear_clinica(s, args, in, terminal, out, err);
    if (command == "crear-cuenta")
        return crear_cuenta(s, args, in, terminal, out, err);
    if (command == "listar") {
        // Extra words are bad usage: ignoring them would let something like `listar --clinica c1`
        // look like a filtered list.
        if (!args.empty()) {
            err << "listar no lleva opciones" << std::endl;
            return 2;
        }
        return listar(s, out);
    }
    if (command == "revisar-ids") {
        if (!args.empty()) {
            err << "revisar-ids no lleva opciones" << std::endl;
            return 2;
        }
        return revisar_ids(s, out);
    }
    if (command == "servidores")
        return servidores(s, args, out, err);
    if (command == "credenciales-db")
        return credenciales_db(s, args, in, terminal, out, err);
    if (command == "revocar-tokens-backup") {
        std::map<std::string, std::string> o;
        if (!parse_options(args, {"--clinica"}, o, err))
            return 2;
        const auto clinica = option(o, "--clinica");
        if (!clinica) {
            err << "Uso: revocar-tokens-backup --clinica ID" << std::endl;
            return 2;
        }
        // The call names only the clinic; there is no option for picking a single installation.
        const auto r = s.revocar_tokens_backup(*clinica);
        (r.ok ? out : err) << r.message << std::endl;
        return r.ok ? 0 : 1;
    }
    if (command == "2fa-restablecer") {
        std::map<std::string, std::string> o;
        if (!parse_options(args, {"--email"}, o, err))
            return 2;
        const auto email = option(o, "--email");
        if (!email) {
            err << "Uso: 2fa-restablecer --email EMAIL" << std::endl;
            return 2;
        }
        // The overload that takes just an email is the operator's. It needs no session, unlike the
        // one administrators reach with an authorization, and it also ends the account's sessions.
        const auto r = s.restablecer_2fa(*email);
        (r.ok ? out : err) << r.message << std::endl;
        return r.ok ? 0 : 1;
    }
    if (command == "inicializar-si-vacio") {
        std::map<std::string, std::string> o;
        if (!parse_options(args, {"--clinica-id", "--clinica-nombre", "--email"}, o, err))
            return 2;
        // All three options may be left out, so a first start can run the command bare. An option
        // given as empty text replaces the default, because value_or fills in only a missing one.
        return initialise_if_empty(s, option(o, "--clinica-id").value_or("default"),
                                   option(o, "--clinica-nombre").value_or("Clínica Principal"),
                                   option(o, "--email").value_or("admin@ostrevia.local"), out, err);
    }
    err << "Comando desconocido: " << command << std::endl;
    return 2;
}

} // namespace ostrevia::central
