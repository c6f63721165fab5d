// The booking form's lookups and the waiting-room screen with its state feed, over HTTP.

#include "turnero_fixture.hpp"

namespace ostrevia::testing {
namespace {

bool has(const std::string &text, const std::string &part) {
    return text.find(part) != std::string::npos;
}

// hora -> disponible of a slot list answer.
std::map<std::string, bool> slot_map(const json &answer) {
    // Keyed by hour, so the order of the answer and repeated hours are lost; a test that cares
    // about them must check the list itself.
    std::map<std::string, bool> out;
    for (const auto &s : answer["slots"])
        out[s["hora"].get<std::string>()] = s["disponible"].get<bool>();
    return out;
}

// Contrasts the two lookups over the same appointments: disponibilidad judges an exact time, while
// slots_disponibles marks only the hours of its grid.
TEST_F(TurneroTest, AvailabilityAndSlotGrid) {
    seed(manana_, "09:10", "dra.paz", "pendiente"); // off the grid
    seed(manana_, "10:00", "dra.paz", "cancelado");
    seed(manana_, "10:15", "dra.paz", "atendido");
    seed(manana_, "10:30", "dr.sol", "confirmado");
    sign_in("s@x.test", "secretaria");

    struct Disp {
        std::string query;
        json answer;
    };
    // Only the cancelled state frees an hour in this test; pendiente, confirmado and atendido all
    // hold theirs.
    const json libre = {{"disponible", true}, {"mensaje", "Horario disponible"}};
    const json ocupado = {{"disponible", false}, {"mensaje", "Horario ocupado"}};
    // An absent fecha and an empty hora get the same answer. The 10:30 appointment is dr.sol's, so
    // that hour is free when asked for dra.paz and taken when no doctor is named.
    const std::vector<Disp> disp = {
        {"hora=09:00", {{"disponible", false}, {"mensaje", "Faltan parámetros"}}},
        {"fecha=" + manana_ + "&hora=", {{"disponible", false}, {"mensaje", "Faltan parámetros"}}},
        {"fecha=" + manana_ + "&hora=09:10&medico=dra.paz", ocupado},
        {"fecha=" + manana_ + "&hora=10:00&medico=dra.paz", libre},
        {"fecha=" + manana_ + "&hora=10:15&medico=dra.paz", ocupado},
        {"fecha=" + manana_ + "&hora=10:30&medico=dra.paz", libre},
        {"fecha=" + manana_ + "&hora=10:30", ocupado}, // no doctor: every doctor counts
    };
    for (const auto &d : disp) {
        const HttpResult r = client_->get("/api/turnero/disponibilidad?" + d.query);
        // Missing parameters still answer 200 here, with the reason in mensaje; the slot list
        // below answers 400 for an empty date.
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(r.json(), d.answer) << d.query;
    }

    HttpResult r = client_->get("/api/turnos/slots_disponibles?fecha=&medico=dra.paz");
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.json(), json({{"success", false}, {"message", "Fecha no proporcionada"}}));

    r = client_->get("/api/turnos/slots_disponibles?fecha=" + manana_ + "&medico=dra.paz");
    ASSERT_EQ(r.status, 200);
    const json answer = r.json();
    EXPECT_EQ(answer["success"], true);
    // Every quarter of an hour from 08:00 to 20:00, both ends included: 12 hours x 4 + 1 = 49, so
    // the last index is 48.
    ASSERT_EQ(answer["slots"].size(), 49u);
    EXPECT_EQ(answer["slots"][0], json({{"hora", "08:00"}, {"disponible", true}}));
    EXPECT_EQ(answer["slots"][1]["hora"], "08:15");
    EXPECT_EQ(answer["slots"][48]["hora"], "20:00");
    auto slots = slot_map(answer);
    // Takes its hours from the answer and assumes all are free, so comparing whole maps proves
    // that 10:15 is the only busy one.
    std::map<std::string, bool> expected;
    for (const auto &s : answer["slots"])
        expected[s["hora"].get<std::string>()] = true;
    expected["10:15"] = false; // attended holds its slot; cancelled and off-grid mark nothing
    EXPECT_EQ(slots, expected);
    slots = slot_map(client_->get("/api/turnos/slots_disponibles?fecha=" + manana_).json());
    EXPECT_FALSE(slots["10:15"]);
    EXPECT_FALSE(slots["10:30"]); // without a doctor, everybody's appointments count
    EXPECT_TRUE(slots["10:00"]);
}

// A doctor, and a secretary bound to a doctor, read only that doctor's busy hours whatever
// `medico` asks for; the others may name any doctor.
TEST_F(TurneroTest, SlotsAndAvailabilityFollowTheDesksScope) {
    // One appointment for each doctor, at different hours, so the pair of busy hours shows whose
    // agenda was read.
    seed(manana_, "09:00", "dra.paz", "pendiente");
    seed(manana_, "10:30", "dr.sol", "confirmado");
    // paz_ocupa says whether 09:00 must look busy and sol_ocupa the same for 10:30, which is the
    // flag negated in both answers.
    struct Case {
        std::string usuario, role;
        std::optional<std::string> asignado;
        std::string medico; // asked for
        bool paz_ocupa, sol_ocupa;
    };
    // In the first row dr.sol asks for dra.paz and still gets his own day: 09:00 free, 10:30 busy.
    // The unbound secretary's " dr.sol " has to match despite its spaces, and an empty medico
    // gives her both doctors.
    const std::vector<Case> cases = {
        {"dr.sol", "medico", std::nullopt, "dra.paz", false, true},
        {"dr.sol", "medico", std::nullopt, "", false, true},
        {"dra.paz", "medico", std::nullopt, "dr.sol", true, false},
        {"s1@x.test", "secretaria", std::string("dr.sol"), "dra.paz", false, true},
        {"s2@x.test", "secretaria", std::nullopt, "dra.paz", true, false},
        {"s2@x.test", "secretaria", std::nullopt, " dr.sol ", false, true},
        {"s2@x.test", "secretaria", std::nullopt, "", true, true},
        {"a@x.test", "admin", std::nullopt, "dra.paz", true, false},
    };
    for (const auto &c : cases) {
        sign_in(c.usuario, c.role, c.asignado);
        const std::string what = c.usuario + " pide «" + c.medico + "»";
        // Encoded so that the spaces around " dr.sol " reach the server as part of the value.
        const std::string medico = "&medico=" + web::percent_encode(c.medico);
        auto slots = slot_map(
            client_->get("/api/turnos/slots_disponibles?fecha=" + manana_ + medico).json());
        EXPECT_EQ(slots["09:00"], !c.paz_ocupa) << what;
        EXPECT_EQ(slots["10:30"], !c.sol_ocupa) << what;
        // Puts the same expectation to the other endpoint, so the two can't disagree about whose
        // appointments count.
        for (const auto &[hora, ocupa] :
             {std::pair{"09:00", c.paz_ocupa}, std::pair{"10:30", c.sol_ocupa}}) {
            const json r =
                client_
                    ->get("/api/turnero/disponibilidad?fecha=" + manana_ + "&hora=" + hora + medico)
                    .json();
            EXPECT_EQ(r["disponible"], !ocupa) << what << " " << hora;
        }
    }
}

// Two patients whose names share the letters Mar, each belonging to a different doctor, so a
// search for Mar shows the scope by which of them come back.
TEST_F(TurneroTest, PatientLookupsFollowScope) {
    as_clinic([&] {
        db().crear_paciente({{"nombre", "Marta Ruiz"},
                             {"usuario", "dra.paz"},
                             {"nro_id", "111"},
                             {"contacto", "555-1"},
                             {"email", "marta@x.test"}});
        // Created without an email on purpose: the single lookup further down checks what a
        // missing one looks like.
        db().crear_paciente({{"nombre", "Mario Sosa"},
                             {"usuario", "dr.sol"},
                             {"nro_id", "222"},
                             {"contacto", "555-2"}});
        return 0;
    });
    // Returns the names found, sorted, so the cases don't depend on the order of the answer. It
    // also checks the shape of each row on the way.
    auto nombres = [&](const std::string &query) {
        std::vector<std::string> out;
        const json rows = client_->get("/api/turnero/pacientes/buscar?" + query).json();
        EXPECT_TRUE(rows.is_array());
        for (const auto &row : rows) {
            // Five fields in all and these five present means that no other column of the patient
            // gets out.
            EXPECT_EQ(row.size(), 5u);
            for (const char *k : {"nombre", "nro_id", "contacto", "email", "ultima_consulta"})
                EXPECT_TRUE(row.contains(k));
            out.push_back(row["nombre"]);
        }
        std::sort(out.begin(), out.end());
        return out;
    };
    using Names = std::vector<std::string>;
    struct Case {
        const char *role;
        std::optional<std::string> asignado;
        std::string query;
        Names found;
    };
    // A single letter finds nothing, and padding doesn't help: "%20%20M%20" is still one letter
    // once its spaces are gone. The unbound secretary sees both patients even with medico=dr.sol,
    // while the admin's list shrinks to Mario.
    const std::vector<Case> cases = {
        {"secretaria", {}, "q=Mar", {"Mario Sosa", "Marta Ruiz"}},
        {"secretaria",
         {},
         "q=Mar&medico=dr.sol",
         {"Mario Sosa", "Marta Ruiz"}}, // only an admin narrows
        {"secretaria", {}, "q=M", {}},
        {"secretaria", {}, "q=%20%20M%20", {}},
        {"medico", {}, "q=Mar", {"Marta Ruiz"}},
        {"secretaria", "dr.sol", "q=Mar", {"Mario Sosa"}},
        {"admin", {}, "q=Mar", {"Mario Sosa", "Marta Ruiz"}},
        {"admin", {}, "q=Mar&medico=dr.sol", {"Mario Sosa"}},
    };
    for (const auto &c : cases) {
        // A doctor's scope is their own username, so that role has to sign in as the owner of one
        // of the patients; for the other roles the name doesn't matter here.
        sign_in(std::string(c.role) == "medico" ? "dra.paz" : "u@x.test", c.role, c.asignado);
        EXPECT_EQ(nombres(c.query), c.found) << c.role << " " << c.query;
    }

    sign_in("s@x.test", "secretaria");
    EXPECT_EQ(client_->get("/api/turnero/paciente/Marta%20Ruiz").json(),
              json({{"found", true},
                    {"nombre", "Marta Ruiz"},
                    {"nro_id", "111"},
                    {"contacto", "555-1"},
                    {"email", "marta@x.test"}}));
    // An email that was never given comes back as an empty string, not as null or a missing key.
    EXPECT_EQ(client_->get("/api/turnero/paciente/Mario%20Sosa").json()["email"], "");
    EXPECT_EQ(client_->get("/api/turnero/paciente/Nadie").json(), json({{"found", false}}));
    sign_in("dra.paz", "medico");
    // Mario exists but belongs to dr.sol, and the answer is the same as for Nadie, so a doctor
    // can't tell the two situations apart.
    EXPECT_EQ(client_->get("/api/turnero/paciente/Mario%20Sosa").json(), json({{"found", false}}));
    sign_in("a@x.test", "admin");
    EXPECT_EQ(client_->get("/api/turnero/paciente/Marta%20Ruiz?medico=dr.sol").json(),
              json({{"found", false}}));
    // The same patient and the same admin as above; only the doctor differs, which shows that
    // medico decided the earlier miss.
    EXPECT_EQ(client_->get("/api/turnero/paciente/Marta%20Ruiz?medico=dra.paz").json()["found"],
              true);
}

// Follows one day's appointments into the feed as three readers get it: a device for the whole
// clinic, the signed-in desk and a device bound to one doctor. Every appointment is seeded before
// the first read, so later expectations rest on the same rows.
TEST_F(TurneroTest, DeviceFeedCallsAndQueue) {
    // Gives dra.paz a display name and a room. dr.nuevo gets no entry, so his call below shows the
    // fallback.
    tenant_registry::guardar_staff(clinica_, "dra.paz", "Dra. Paz", "Consultorio 3", "medico");
    // Seven pending (one earlier than now), two called, others that never show.
    const std::vector<std::pair<std::string, std::string>> pendientes = {
        {"15:00", "P7"}, {"08:00", "P1"}, {"11:00", "P5"}, {"09:00", "P2"},
        {"09:30", "P3"}, {"12:00", "P6"}, {"10:00", "P4"}};
    // The list is out of order, so the queue can come back by hour only if the feed sorts it.
    for (const auto &[hora, nombre] : pendientes)
        seed(hoy_, hora, "dra.paz", "pendiente", nombre);
    // Two patients are called at once. The 10:15 one is later both in hour and in seeding, and is
    // the one that the clinic-wide feed must show.
    seed(hoy_, "09:45", "dra.paz", "confirmado", "Llamado antes");
    const long long llamado = seed(hoy_, "10:15", "dr.nuevo", "confirmado", "Llamado ahora");
    // These four must stay out of the feed: two for their state and two for their date, though
    // their hours would put them among the first or the last.
    seed(hoy_, "07:00", "dra.paz", "atendido", "Atendido");
    seed(hoy_, "07:15", "dra.paz", "cancelado", "Cancelado");
    seed(manana_, "07:30", "dra.paz", "pendiente", "Mañana");
    seed(ayer_, "23:00", "dra.paz", "confirmado", "Ayer");
    // At 07:45 this is the earliest pending appointment of the day, so it heads the clinic-wide
    // queue.
    seed(hoy_, "07:45", "", "pendiente", "Sin médico");

    const std::string token = device("Sala A", std::string(""), std::nullopt);
    const HttpResult r = client_->get("/api/estado/" + token); // no sign-in needed
    ASSERT_EQ(r.status, 200);
    const json feed = r.json();
    EXPECT_EQ(feed.size(), 3u);
    EXPECT_EQ(feed["rpi_nombre"], "Sala A"); // empty nombre_visible: the name
    // A reference into feed, which therefore has to outlive every use of call.
    const json &call = feed["llamando"];
    EXPECT_EQ(call["id"], llamado);
    EXPECT_EQ(call["paciente_nombre"], "Llamado ahora");
    EXPECT_EQ(call["medico_display"], "dr.nuevo"); // no staff entry: the username, no room
    EXPECT_EQ(call["consultorio"], nullptr);
    // Whoever holds the token reads exactly what the screen shows: no document, phone, e-mail,
    // reason for the visit or notes.
    const std::vector<std::string> visibles = {
        "id",     "fecha",          "hora",        "estado",    "paciente_nombre",
        "medico", "medico_display", "consultorio", "updated_at"};
    // Covers the call, a waiting patient without a doctor and one with a doctor: fields with no
    // value must be present as null. Comparing vectors fixes the order of the keys too.
    for (const json &turno : {call, feed["proximos"][0], feed["proximos"][1]}) {
        std::vector<std::string> keys;
        for (const auto &[k, v] : turno.items())
            keys.push_back(k);
        EXPECT_EQ(keys, visibles);
    }
    EXPECT_FALSE(call["updated_at"].is_null());
    // The signed-in desk's feed keeps every column.
    sign_in_as("sec", "secretaria", clinica_);
    const json desk = client_->get("/api/estado").json();
    for (const char *k :
         {"paciente_dni", "paciente_telefono", "paciente_email", "motivo", "observaciones"}) {
        EXPECT_TRUE(desk["llamando"].contains(k)) << k;
    }
    std::vector<std::string> queue;
    for (const auto &t : feed["proximos"])
        queue.push_back(t["paciente_nombre"]);
    // Eight appointments are pending today and the queue stops at five: 07:45, 08:00, 09:00, 09:30
    // and 10:00. P5, P6 and P7 are left out, and an hour already past doesn't remove P1.
    EXPECT_EQ(queue, (std::vector<std::string>{"Sin médico", "P1", "P2", "P3", "P4"}));
    // With no doctor at all the display name is null, unlike dr.nuevo, whose username stands in
    // for it.
    EXPECT_EQ(feed["proximos"][0]["medico_display"], nullptr);
    EXPECT_EQ(feed["proximos"][0]["consultorio"], nullptr);
    EXPECT_EQ(feed["proximos"][1]["medico_display"], "Dra. Paz");
    EXPECT_EQ(feed["proximos"][1]["consultorio"], "Consultorio 3");

    // A device bound to a doctor shows only that doctor's day; the visible name is its title.
    const std::string propio =
        device("tv-2", std::string("Consultorios Paz"), std::string("dra.paz"));
    const json paz = client_->get("/api/estado/" + propio).json();
    EXPECT_EQ(paz["rpi_nombre"], "Consultorios Paz");
    // The 10:15 call belongs to dr.nuevo, so narrowing to dra.paz brings the 09:45 one forward.
    EXPECT_EQ(paz["llamando"]["paciente_nombre"], "Llamado antes");
    EXPECT_EQ(paz["proximos"].size(), 5u);
    EXPECT_EQ(paz["proximos"][0]["paciente_nombre"], "P1");
    // Without the appointment that has no doctor, the limit of five reaches one further, to P5 at
    // 11:00.
    EXPECT_EQ(paz["proximos"][4]["paciente_nombre"], "P5");

    // Unknown tokens reveal nothing.
    for (const std::string &bad : {std::string("desconocido"), token + "x", token.substr(1)}) {
        // An unknown token, a real one with a letter added and a real one without its first
        // letter: a near match must fail just like a wrong one. The feed refuses in JSON and the
        // page in plain text.
        const HttpResult f = client_->get("/api/estado/" + bad);
        EXPECT_EQ(f.status, 403);
        EXPECT_EQ(f.json(), json({{"error", "No autorizado"}}));
        const HttpResult p = client_->get("/tv/" + bad);
        EXPECT_EQ(p.status, 403);
        EXPECT_EQ(p.body, "Dispositivo no autorizado o token inválido.");
        EXPECT_TRUE(has(p.header("content-type"), "text/plain"));
    }
}

TEST_F(TurneroTest, FeedOfAnEmptyDayAndTheSignedInFeed) {
    const std::string sin_nombre = device("", std::nullopt, std::nullopt);
    // Must run before the seeds below. With nothing to show, llamando is null and proximos an
    // empty array, so both keys are still there, and a device with no name of either kind gets the
    // default title.
    EXPECT_EQ(
        client_->get("/api/estado/" + sin_nombre).json(),
        json({{"llamando", nullptr}, {"proximos", json::array()}, {"rpi_nombre", "Turnero TV"}}));

    seed(hoy_, "09:00", "dra.paz", "confirmado", "Paz llama");
    seed(hoy_, "09:30", "dr.sol", "pendiente", "Sol espera");
    seed(hoy_, "09:45", "dr.desconocido", "pendiente", "Sin cuenta");
    // llamando holds the expected patient's name, or null when nobody within that user's scope is
    // being called.
    struct Case {
        const char *role;
        std::optional<std::string> asignado;
        json llamando; // patient name or null
        std::vector<std::string> proximos;
    };
    // The only call is dra.paz's, so the secretary bound to dr.sol gets null there and sees just
    // his patient. dra.paz gets her call and an empty queue, since both waiting patients belong to
    // others.
    const std::vector<Case> cases = {
        {"admin", {}, "Paz llama", {"Sol espera", "Sin cuenta"}},
        {"secretaria", {}, "Paz llama", {"Sol espera", "Sin cuenta"}},
        {"secretaria", "dr.sol", nullptr, {"Sol espera"}},
        {"medico", {}, "Paz llama", {}},
    };
    for (const auto &c : cases) {
        sign_in(std::string(c.role) == "medico" ? "dra.paz" : "u@x.test", c.role, c.asignado);
        const json feed = client_->get("/api/estado").json();
        EXPECT_FALSE(feed.contains("rpi_nombre"));
        // Only llamando and proximos: there is no device behind this feed to take a name from.
        EXPECT_EQ(feed.size(), 2u);
        // The null case is handled apart because a null value can't be indexed by key.
        EXPECT_EQ(feed["llamando"].is_null() ? json(nullptr) : feed["llamando"]["paciente_nombre"],
                  c.llamando)
            << c.role;
        std::vector<std::string> queue;
        for (const auto &t : feed["proximos"])
            queue.push_back(t["paciente_nombre"]);
        EXPECT_EQ(queue, c.proximos) << c.role;
        // The remaining checks read the called appointment, which this case doesn't have.
        if (c.llamando.is_null())
            continue;
        // Local accounts name the doctors: notas and room, else the username.
        EXPECT_EQ(feed["llamando"]["medico_display"], "Dra. Paz");
        EXPECT_EQ(feed["llamando"]["consultorio"], "Consultorio 3");
        // Only the users who see the whole clinic have two in the queue, and only then does index
        // 1 exist.
        if (c.proximos.size() == 2) {
            EXPECT_EQ(feed["proximos"][0]["medico_display"], "dr.sol");
            EXPECT_EQ(feed["proximos"][1]["medico_display"], "dr.desconocido");
            EXPECT_EQ(feed["proximos"][1]["consultorio"], nullptr);
        }
    }
}

// Puts markup into a device's name and a patient's name and looks for it in the pages, in both its
// escaped and its raw form.
TEST_F(TurneroTest, ScreenPagesEscapeNamesAndCarryTheToken) {
    const std::string token = device("tv", std::string("<b>Sala</b> \"1\""), std::nullopt);
    HttpResult r = client_->get("/tv/" + token);
    ASSERT_EQ(r.status, 200);
    EXPECT_TRUE(has(r.body, "<title>&lt;b&gt;Sala&lt;/b&gt; &quot;1&quot;</title>"));
    EXPECT_FALSE(has(r.body, "<b>Sala</b>"));
    // The device's page hands its token over in this attribute; the staff page below leaves it
    // empty and takes a fixed title.
    EXPECT_TRUE(has(r.body, "data-token=\"" + token + "\""));
    EXPECT_FALSE(has(r.body, "class=\"topbar\"")); // a page of its own, without the site header

    sign_in("s@x.test", "secretaria");
    r = client_->get("/tv");
    ASSERT_EQ(r.status, 200);
    EXPECT_TRUE(has(r.body, "data-token=\"\""));
    EXPECT_TRUE(has(r.body, "<title>Sala de espera</title>"));

    seed(manana_, "10:00", "dra.paz", "pendiente", "<script>alert(1)</script>");
    const std::string page = client_->get("/turnero").body;
    // Searches the whole page, so one unescaped copy of the name anywhere would fail, even if the
    // escaped one is also there.
    EXPECT_FALSE(has(page, "<script>alert(1)</script>"));
    EXPECT_TRUE(has(page, "&lt;script&gt;alert(1)&lt;/script&gt;"));
}

POSTGRES_TEST_F(TurneroTest, PostgresDeviceFeedAndSlotsReadTimesAsHourAndMinute) {
    OSTREVIA_REQUIRE_POSTGRES();
    // Declared before the device and the sign-in that use its dsn, so it outlives every request
    // made against it.
    PgSchema schema;
    const std::string token = device("Sala PG", std::nullopt, std::nullopt, schema.dsn());
    tenant_registry::guardar_staff(clinica_, "dra.paz", "Dra. Paz", "C9", "medico");
    // Inserts through a connection opened on this schema, so the rows are in the same database
    // that the device was registered with. The hours go in as "10:00" and are read back below.
    as_database(schema.dsn(), [&] { return db(); }).get_connection([&](Database::Connection &c) {
        for (const auto &[hora, estado, nombre] :
             std::vector<std::tuple<std::string, std::string, std::string>>{
                 {"10:00", "confirmado", "Llamado PG"},
                 {"09:15", "pendiente", "Espera PG"},
                 {"09:30", "cancelado", "No"}}) {
            c.execute(
                "INSERT INTO turnos (paciente_nombre, fecha, hora, medico, estado, created_by) "
                "VALUES (?, ?, ?, ?, ?, ?)",
                {nombre, hoy_, hora, "dra.paz", estado, "semilla"});
        }
    });
    const json feed = client_->get("/api/estado/" + token).json();
    EXPECT_EQ(feed["llamando"]["paciente_nombre"], "Llamado PG");
    EXPECT_EQ(feed["llamando"]["hora"], "10:00:00"); // as the store gives it
    EXPECT_EQ(feed["llamando"]["medico_display"], "Dra. Paz");
    EXPECT_EQ(feed["llamando"]["consultorio"], "C9");
    ASSERT_EQ(feed["proximos"].size(), 1u);
    EXPECT_EQ(feed["proximos"][0]["paciente_nombre"], "Espera PG");

    // The desk of a clinic on PostgreSQL: slots compare HH:MM whatever the database returns.
    sign_in_as("s@x.test", "secretaria", clinica_, {{"db_url", schema.dsn()}});
    // The grid speaks of "10:00" while the feed above got "10:00:00", so an appointment blocks its
    // slot only if the seconds are ignored.
    auto slots = slot_map(
        client_->get("/api/turnos/slots_disponibles?fecha=" + hoy_ + "&medico=dra.paz").json());
    EXPECT_FALSE(slots["10:00"]);
    EXPECT_FALSE(slots["09:15"]);
    EXPECT_TRUE(slots["09:30"]);
    // Exactly two busy slots in the whole day, the called and the waiting one, so no other hour
    // was blocked by mistake.
    EXPECT_EQ(std::count_if(slots.begin(), slots.end(), [](const auto &kv) { return !kv.second; }),
              2);
}

} // namespace
} // namespace ostrevia::testing
