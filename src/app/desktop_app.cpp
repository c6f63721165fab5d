// ostrevia: the desktop launcher. Starts the web server on a background thread, waits until it
// accepts connections, shows it in a window titled "Ostrevia" and ends when the window closes.
// It takes no arguments.
//
// Test aids, read from the environment (or .env); nothing else changes with them:
//   OSTREVIA_DESKTOP_PORT  port of the local server, waited for and shown (default 5001);
//   OSTREVIA_DESKTOP_URL   address the window opens instead of the local server's root page (the
//                          window test points it at a page of its own that serves a download);
//
// The clinic's server, read the same way (usually from /etc/ostrevia/ostrevia.env):
//   OSTREVIA_SERVIDOR        address of the clinic's server (https://consultorio.lan): the window
//                            opens it and no local server starts;
//   OSTREVIA_SERVIDOR_HUELLA SHA-256 fingerprint of its certificate, for a self-signed one that
//                            the system does not trust; any other certificate is refused.
//   OSTREVIA_PROGRAM_DIR   (process environment only) program folder in place of the build's own:
//                          .env is read there and a development build keeps its data there.

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <variant>

#include "app/app_factory.hpp"
#include "core/config.hpp"
#include "core/start_failure.hpp"
#include "db/jobs.hpp"
#include "util/downloads.hpp"
#include "util/text.hpp"
#include "util/wait_for_server.hpp"
#include "web/deadline_check.hpp"

namespace ostrevia {
namespace {

constexpr const char *kHost = "127.0.0.1";
constexpr int kDefaultPort = 5001;
constexpr const char *kTitle = "Ostrevia";
constexpr int kWidth = 1280;
constexpr int kHeight = 800;
constexpr int kMinWidth = 1024;
constexpr int kMinHeight = 768;

// ---------------------------------------------------------------------------------------------
// The server thread.

// Shared between the main thread and the (detached) server thread; both hold it.
struct ServerThread {
    std::mutex mutex;
    std::condition_variable changed;
    web::Application *app = nullptr; // set only while serving
    bool stop_requested = false;
    bool finished = false;
};

void serve_until_stopped(ServerThread &st, const Config &config, const std::string &host,
                         int port) {
    auto app = create_app(config);
    if (app->bind(host, port) <= 0) {
        std::cerr << "No se pudo escuchar en " << host << ":" << port
                  << " (¿el puerto está ocupado?)" << std::endl;
        return;
    }
    // Declared after `app`, so the pointer is withdrawn before the application is destroyed.
    struct Withdraw {
        ServerThread &st;
        ~Withdraw() {
            const std::lock_guard lock(st.mutex);
            st.app = nullptr;
        }
    } withdraw{st};
    {
        const std::lock_guard lock(st.mutex);
        if (st.stop_requested)
            return;
        st.app = app.get();
    }
    app->serve();
}

void run_server(std::shared_ptr<ServerThread> st, std::shared_ptr<const Config> config,
                std::string host, int port) {
    try {
        serve_until_stopped(*st, *config, host, port);
    } catch (const std::exception &e) {
        std::cerr << "No se pudo iniciar el servidor de Ostrevia: " << e.what() << std::endl;
    } catch (...) {
        std::cerr << "No se pudo iniciar el servidor de Ostrevia." << std::endl;
    }
    {
        const std::lock_guard lock(st->mutex);
        st->finished = true;
    }
    st->changed.notify_all();
}

// Asks the server to stop and waits for its thread to finish, at most `limit`. The request is
// repeated because a stop that arrives while the server is still starting has nothing to stop.
bool stop_server(ServerThread &st, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    std::unique_lock lock(st.mutex);
    st.stop_requested = true;
    while (!st.finished) {
        if (st.app != nullptr)
            st.app->stop();
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline)
            break;
        st.changed.wait_until(lock, std::min(deadline, now + std::chrono::milliseconds(50)));
    }
    return st.finished;
}

bool _esperar_servidor(const std::string &host, int port, std::chrono::milliseconds limit) {
    using std::chrono::milliseconds;
    return util::wait_for_server(host, port, limit, milliseconds(500), milliseconds(150));
}

// ---------------------------------------------------------------------------------------------
// Downloads: files served as attachments (and content the view cannot show) are saved in the
// user's download folder, under a name that does not replace an existing file.

constexpr const char *kFailedKey = "ostrevia-download-failed";

std::string download_folder() {
    const char *special = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD);
    const char *home = g_get_home_dir();
    return util::prepare_download_folder(special ? special : "", home ? home : "");
}

gboolean on_decide_destination(WebKitDownload *download, gchar *suggested, gpointer) {
    try {
        const std::string folder = download_folder();
        if (folder.empty()) {
            std::cerr << "No se pudo crear la carpeta de descargas." << std::endl;
            webkit_download_cancel(download);
            return TRUE;
        }
        const std::string path = util::unique_download_path(
            folder, util::safe_download_name(suggested ? suggested : ""));
        gchar *uri = g_filename_to_uri(path.c_str(), nullptr, nullptr);
        if (uri == nullptr) {
            webkit_download_cancel(download);
            return TRUE;
        }
        webkit_download_set_allow_overwrite(download, FALSE);
        webkit_download_set_destination(download, uri);
        g_free(uri);
    } catch (...) {
        webkit_download_cancel(download);
    }
    return TRUE;
}

void on_download_failed(WebKitDownload *download, GError *error, gpointer) {
    g_object_set_data(G_OBJECT(download), kFailedKey, GINT_TO_POINTER(1));
    std::cerr << "La descarga falló: "
              << util::escape_control(error ? error->message : "error desconocido") << std::endl;
}

void on_download_finished(WebKitDownload *download, gpointer) {
    if (g_object_get_data(G_OBJECT(download), kFailedKey) != nullptr)
        return;
    const gchar *uri = webkit_download_get_destination(download);
    gchar *path = uri ? g_filename_from_uri(uri, nullptr, nullptr) : nullptr;
    std::cout << "Descarga guardada en " << util::escape_control(path ? path : "(desconocido)")
              << std::endl;
    g_free(path);
}

void on_download_started(WebKitWebContext *, WebKitDownload *download, gpointer) {
    g_signal_connect(download, "decide-destination", G_CALLBACK(on_decide_destination), nullptr);
    g_signal_connect(download, "failed", G_CALLBACK(on_download_failed), nullptr);
    g_signal_connect(download, "finished", G_CALLBACK(on_download_finished), nullptr);
}

// The scheme, host and port of an address ("http://127.0.0.1:5001" of ".../turnero").
std::string origin_of(const std::string &uri) {
    const auto scheme_end = uri.find("://");
    if (scheme_end == std::string::npos)
        return uri;
    return uri.substr(0, uri.find('/', scheme_end + 3));
}

// Links that leave the application (a reminder's WhatsApp address, a mailto: link) open in the
// system's browser or mail program: the window shows only the application's own pages.
bool open_outside(WebKitPolicyDecision *decision, const std::string &app_origin) {
    auto *navigation = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
    WebKitNavigationAction *action =
        webkit_navigation_policy_decision_get_navigation_action(navigation);
    const gchar *uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    if (uri == nullptr)
        return false;
    const std::string target = uri;
    const bool web = target.rfind("http://", 0) == 0 || target.rfind("https://", 0) == 0;
    const bool mail = target.rfind("mailto:", 0) == 0;
    if (!mail && !(web && origin_of(target) != app_origin))
        return false;
    // The browser or mail program gets the desktop's environment (display, session bus), but
    // none of the variables of ours that hold keys or passwords.
    GAppLaunchContext *context = g_app_launch_context_new();
    for (const char *secret :
         {"SECRET_KEY", "FERNET_KEY", "POSTGRES_DSN", "RPI_SSH_DEFAULT_PASSWORD"}) {
        g_app_launch_context_unsetenv(context, secret);
    }
    GError *error = nullptr;
    const gboolean launched = g_app_info_launch_default_for_uri(uri, context, &error);
    g_object_unref(context);
    if (!launched) {
        std::cout << "No se pudo abrir " << (mail ? "el programa de correo" : "el navegador")
                  << ": " << util::escape_control(error ? error->message : "") << std::endl;
        if (error)
            g_error_free(error);
    }
    webkit_policy_decision_ignore(decision);
    return true;
}

// Attachments already become downloads; this adds successful answers of a type the view cannot
// show, which the view would otherwise drop. Navigations away from the application open outside.
gboolean on_decide_policy(WebKitWebView *, WebKitPolicyDecision *decision,
                          WebKitPolicyDecisionType type, gpointer app_origin) {
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION ||
        type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
        return open_outside(decision, *static_cast<const std::string *>(app_origin)) ? TRUE : FALSE;
    }
    if (type != WEBKIT_POLICY_DECISION_TYPE_RESPONSE)
        return FALSE;
    auto *response_decision = WEBKIT_RESPONSE_POLICY_DECISION(decision);
    if (webkit_response_policy_decision_is_mime_type_supported(response_decision))
        return FALSE;
    WebKitURIResponse *response = webkit_response_policy_decision_get_response(response_decision);
    const guint status = webkit_uri_response_get_status_code(response);
    if (status < 200 || status >= 300)
        return FALSE;
    webkit_policy_decision_download(decision);
    return TRUE;
}

// ---------------------------------------------------------------------------------------------
// The clinic's server (OSTREVIA_SERVIDOR): the window opens it instead of a local server. The
// system's certificate checks stay on; a certificate they refuse (a self-signed one on the
// clinic's network) is trusted only when its SHA-256 fingerprint is the configured one.

struct ClinicServer {
    std::string url;
    std::string fingerprint; // lower-case hexadecimal, no separators; empty: none configured
    bool allowed = false;    // the configured certificate was accepted once already
};

// A page of the window's own, in place of one it could not open; also printed on standard
// output, so that whoever starts the program from a terminal sees it too.
void show_refusal(WebKitWebView *view, const std::string &title, const std::string &detail,
                  const std::string &uri) {
    std::cout << util::escape_control(title + ": " + detail) << std::endl;
    const std::string html =
        "<!doctype html><html lang=\"es\"><head><meta charset=\"utf-8\"><title>" +
        util::escape_html(title) +
        "</title></head><body style=\"font-family:sans-serif;max-width:44em;margin:3em auto\">"
        "<h1>" +
        util::escape_html(title) + "</h1><p>" + util::escape_html(detail) +
        "</p><p>Consulte con el administrador de la clínica. La configuración está en "
        "<code>/etc/ostrevia/ostrevia.env</code> (<code>OSTREVIA_SERVIDOR</code>, "
        "<code>OSTREVIA_SERVIDOR_HUELLA</code>).</p></body></html>";
    webkit_web_view_load_alternate_html(view, html.c_str(), uri.c_str(), nullptr);
}

std::string host_of(const std::string &uri) {
    std::string rest = origin_of(uri);
    const auto scheme_end = rest.find("://");
    rest = scheme_end == std::string::npos ? rest : rest.substr(scheme_end + 3);
    if (const auto at = rest.rfind('@'); at != std::string::npos)
        rest = rest.substr(at + 1);
    if (!rest.empty() && rest[0] == '[')
        return rest.substr(1, rest.find(']') - 1);
    return rest.substr(0, rest.find(':'));
}

std::string certificate_fingerprint(GTlsCertificate *certificate) {
    GByteArray *der = nullptr;
    g_object_get(certificate, "certificate", &der, nullptr);
    if (der == nullptr)
        return "";
    gchar *hex = g_compute_checksum_for_data(G_CHECKSUM_SHA256, der->data, der->len);
    std::string out = hex ? hex : "";
    g_free(hex);
    g_byte_array_unref(der);
    return out;
}

gboolean on_tls_errors(WebKitWebView *view, gchar *failing_uri, GTlsCertificate *certificate,
                       GTlsCertificateFlags, gpointer data) {
    auto &server = *static_cast<ClinicServer *>(data);
    const std::string uri = failing_uri ? failing_uri : server.url;
    const std::string seen = certificate ? certificate_fingerprint(certificate) : "";
    if (!server.allowed && !server.fingerprint.empty() && seen == server.fingerprint &&
        origin_of(uri) == origin_of(server.url)) {
        server.allowed = true;
        webkit_web_context_allow_tls_certificate_for_host(webkit_web_view_get_context(view),
                                                          certificate, host_of(uri).c_str());
        webkit_web_view_load_uri(view, uri.c_str());
        return TRUE;
    }
    show_refusal(
        view, "No se abrió el servidor de la clínica",
        "El certificado de " + origin_of(uri) + " no es de confianza para esta computadora" +
            (server.fingerprint.empty()
                 ? " y no hay una huella configurada en OSTREVIA_SERVIDOR_HUELLA"
                 : " y su huella no es la de OSTREVIA_SERVIDOR_HUELLA") +
            ". Huella SHA-256 del certificado recibido: " + (seen.empty() ? "(ninguna)" : seen) +
            ".",
        uri);
    return TRUE;
}

gboolean on_load_failed(WebKitWebView *view, WebKitLoadEvent, gchar *failing_uri, GError *error,
                        gpointer) {
    // A navigation that became a download, or that another one replaced, is no failure.
    if (error == nullptr ||
        g_error_matches(error, WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_CANCELLED) ||
        g_error_matches(error, WEBKIT_POLICY_ERROR,
                        WEBKIT_POLICY_ERROR_FRAME_LOAD_INTERRUPTED_BY_POLICY_CHANGE)) {
        return FALSE;
    }
    const std::string uri = failing_uri ? failing_uri : "";
    show_refusal(view, "No se pudo abrir el servidor de la clínica",
                 "No hubo respuesta de " + origin_of(uri) + ": " + error->message +
                     ". Verifique que el servidor de la clínica esté encendido y en la red.",
                 uri);
    return TRUE;
}

// The address and fingerprint of OSTREVIA_SERVIDOR / OSTREVIA_SERVIDOR_HUELLA, or the reason
// they cannot be used. Plain HTTP would send passwords and records over the network in the
// clear: it is accepted for this computer's own addresses only.
std::variant<ClinicServer, std::string> clinic_server(const std::string &address,
                                                      const std::string &huella) {
    ClinicServer server;
    server.url = address;
    const std::string lower = to_lower(address);
    const bool https = lower.rfind("https://", 0) == 0;
    const bool http = lower.rfind("http://", 0) == 0;
    const std::string host = to_lower(host_of(address));
    if (!(https || http) || host.empty())
        return "OSTREVIA_SERVIDOR debe ser una dirección https:// (por ejemplo "
               "https://consultorio.lan): " +
               address;
    if (http && host != "127.0.0.1" && host != "localhost" && host != "::1")
        return "OSTREVIA_SERVIDOR debe usar https:// fuera de esta computadora: " + address;
    for (const char c : huella) {
        if (std::isxdigit(static_cast<unsigned char>(c)))
            server.fingerprint += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        else if (c != ':' && c != ' ')
            return "OSTREVIA_SERVIDOR_HUELLA debe ser la huella SHA-256 del certificado en "
                   "hexadecimal (64 dígitos, con o sin \":\")";
    }
    if (!server.fingerprint.empty() && server.fingerprint.size() != 64)
        return "OSTREVIA_SERVIDOR_HUELLA debe ser la huella SHA-256 del certificado en "
               "hexadecimal (64 dígitos, con o sin \":\")";
    return server;
}

// ---------------------------------------------------------------------------------------------
// The window.

// Closing the window ends the program, and with it a running backup or restore: ask first.
gboolean on_delete(GtkWidget *window, GdkEvent *, gpointer) {
    if (!jobs::hay_en_curso())
        return FALSE;
    GtkWidget *dialog =
        gtk_message_dialog_new(GTK_WINDOW(window), GTK_DIALOG_MODAL, GTK_MESSAGE_QUESTION,
                               GTK_BUTTONS_NONE, "Hay un backup o una restauración en curso.");
    gtk_message_dialog_format_secondary_text(
        GTK_MESSAGE_DIALOG(dialog),
        "Si cierra Ostrevia ahora, el trabajo se interrumpe sin dejar archivos a medias (una "
        "restauración deja la base como estaba). ¿Cerrar igual?");
    gtk_window_set_title(GTK_WINDOW(dialog), "Cerrar Ostrevia");
    gtk_dialog_add_buttons(GTK_DIALOG(dialog), "_Seguir trabajando", GTK_RESPONSE_CANCEL,
                           "_Cerrar igual", GTK_RESPONSE_ACCEPT, nullptr);
    gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_CANCEL);
    const gint answer = gtk_dialog_run(GTK_DIALOG(dialog));
    gtk_widget_destroy(dialog);
    return answer == GTK_RESPONSE_ACCEPT ? FALSE : TRUE;
}

// `server`: the clinic's server that the window opens (nullptr: the local server at `url`);
// `refusal`: a setting that cannot be used, shown instead of any page.
void run_window(const std::string &url, ClinicServer *server, const std::string &refusal) {
    WebKitWebContext *context = webkit_web_context_get_default();
    g_signal_connect(context, "download-started", G_CALLBACK(on_download_started), nullptr);

    GtkWidget *window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window), kTitle);
    gtk_window_set_default_size(GTK_WINDOW(window), kWidth, kHeight);
    GdkGeometry hints{};
    hints.min_width = kMinWidth;
    hints.min_height = kMinHeight;
    gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &hints, GDK_HINT_MIN_SIZE);

    GtkWidget *view = webkit_web_view_new_with_context(context);
    static std::string app_origin; // lives as long as the window
    app_origin = origin_of(url);
    g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), &app_origin);
    gtk_container_add(GTK_CONTAINER(window), view);
    g_signal_connect(window, "delete-event", G_CALLBACK(on_delete), nullptr);
    g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);

    if (server != nullptr) {
        g_signal_connect(view, "load-failed-with-tls-errors", G_CALLBACK(on_tls_errors), server);
        g_signal_connect(view, "load-failed", G_CALLBACK(on_load_failed), nullptr);
    }
    if (!refusal.empty()) {
        show_refusal(WEBKIT_WEB_VIEW(view), "No se abrió el servidor de la clínica", refusal,
                     "about:blank");
    } else {
        webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), url.c_str());
    }
    gtk_window_maximize(GTK_WINDOW(window));
    gtk_widget_show_all(window);
    gtk_main();
}

// A whole decimal number in 1..65535, or 0.
int parse_port(const std::string &text) {
    int value = 0;
    const char *end = text.data() + text.size();
    const auto [ptr, ec] = std::from_chars(text.data(), end, value);
    if (ec != std::errc() || ptr != end || value < 1 || value > 65535)
        return 0;
    return value;
}

int run_launcher(int argc, char **argv) {
    restrict_created_files();
    std::shared_ptr<const Config> config;
    try {
        ConfigSources sources = Config::build_sources();
        if (const char *dir = std::getenv("OSTREVIA_PROGRAM_DIR"); dir && *dir)
            sources.program_dir = dir;
        config = std::make_shared<const Config>(Config::load(std::move(sources)));
        install_config(config);
        web::check_request_deadlines();
    } catch (const std::exception &e) {
        return start_failure(e, "Ostrevia");
    }

    // The clinic's server: the window opens it, and this computer serves nothing.
    if (const auto address = config->env.get("OSTREVIA_SERVIDOR");
        address && !trim(*address).empty()) {
        auto target = clinic_server(trim(*address),
                                    trim(config->env.get("OSTREVIA_SERVIDOR_HUELLA").value_or("")));
        auto *server = std::get_if<ClinicServer>(&target);
        if (!gtk_init_check(&argc, &argv)) {
            std::cerr << "No se pudo abrir la pantalla (¿está definida DISPLAY?)." << std::endl;
            return 1;
        }
        run_window(server ? server->url : "", server, server ? "" : std::get<std::string>(target));
        return 0;
    }

    const std::string host = kHost;
    int port = kDefaultPort;
    if (const auto text = config->env.get("OSTREVIA_DESKTOP_PORT"); text && !trim(*text).empty()) {
        port = parse_port(trim(*text));
        if (port == 0) {
            std::cerr << "Puerto inválido en OSTREVIA_DESKTOP_PORT: " << *text << std::endl;
            return 2;
        }
    }
    std::string url = "http://" + host + ":" + std::to_string(port) + "/";
    if (const auto text = config->env.get("OSTREVIA_DESKTOP_URL"); text && !trim(*text).empty()) {
        url = trim(*text);
    }

    // 1. The server on a background thread that does not keep the process alive.
    auto server = std::make_shared<ServerThread>();
    std::thread(run_server, server, config, host, port).detach();

    // 2.-3. Wait for it; a late server does not stop the launch.
    if (!_esperar_servidor(host, port, std::chrono::seconds(25))) {
        std::cout << "ADVERTENCIA: el servidor no respondió a tiempo, se abre la ventana igual."
                  << std::endl;
    }

    // 4.-5. The window, with downloads, on the main thread until it is closed.
    int status = 0;
    if (gtk_init_check(&argc, &argv)) {
        run_window(url, nullptr, "");
    } else {
        std::cerr << "No se pudo abrir la pantalla (¿está definida DISPLAY?)." << std::endl;
        status = 1;
    }

    // A running backup or restore ends within a few seconds and removes what it was writing.
    jobs::detener_todos(std::chrono::seconds(5));
    if (!stop_server(*server, std::chrono::seconds(5))) {
        // The server thread is stuck (still starting, or serving a request that does not end):
        // the process ends without it, as the window is gone.
        std::cout.flush();
        std::cerr.flush();
        std::_Exit(status);
    }
    return status;
}

} // namespace
} // namespace ostrevia

int main(int argc, char **argv) {
    return ostrevia::run_launcher(argc, argv);
}
