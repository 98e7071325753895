#include "window/main_window.h"

#include <libsoup/soup.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <optional>
#include <string_view>
#include <vector>

#include "ledger/json.h"
#include "runtime/panic_hook.h"
#include "window/assets.h"
#include "window/event_loop.h"
#include "window/icon.h"

namespace qeln::desktop {

namespace {

// The packaged page runs no script of its own: its script runs in the bridge
// world, injected by the shell, which this policy does not bind. Everything
// else is limited to the page's own files.
constexpr const char* packaged_page_policy =
    "default-src 'none'; script-src 'none'; style-src 'self'; img-src 'self' data:; font-src 'self'; "
    "connect-src 'none'; frame-src 'none'; object-src 'none'; base-uri 'none'; form-action 'none'; "
    "frame-ancestors 'none'";

void finish_with(WebKitURISchemeRequest* request, guint status, const char* reason, std::string body,
                 std::string_view content_type) {
  const auto size = static_cast<gint64>(body.size());
  GBytes* bytes = g_bytes_new_take(g_memdup2(body.data(), body.size()), body.size());
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  g_bytes_unref(bytes);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, size);
  g_object_unref(stream);
  webkit_uri_scheme_response_set_status(response, status, reason);
  const std::string mime(content_type.substr(0, content_type.find(';')));
  webkit_uri_scheme_response_set_content_type(response, mime.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", std::string(content_type).c_str());
  soup_message_headers_append(headers, "Content-Security-Policy", packaged_page_policy);
  soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
  soup_message_headers_append(headers, "Cache-Control", "no-store");
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
}

void serve_packaged_file(WebKitURISchemeRequest* request, gpointer) {
  const char* method = webkit_uri_scheme_request_get_http_method(request);
  if (method && std::string_view(method) != "GET") {
    finish_with(request, 405, "Method Not Allowed", "method not allowed\n", "text/plain; charset=utf-8");
    return;
  }
  const auto path = packaged_path_of_uri(webkit_uri_scheme_request_get_uri(request));
  const PackagedAsset* asset = path ? find_packaged_asset(*path) : nullptr;
  if (!asset) {
    finish_with(request, 404, "Not Found", "not found\n", "text/plain; charset=utf-8");
    return;
  }
  auto bytes = unpack_asset(*asset);
  if (!bytes) {
    finish_with(request, 500, "Internal Server Error", bytes.error() + "\n", "text/plain; charset=utf-8");
    return;
  }
  finish_with(request, 200, "OK", std::move(*bytes), content_type_for_path(asset->path));
}

// The qeln: scheme belongs to the process-wide web context; register it once.
void register_packaged_scheme() {
  static std::atomic<bool> done{false};
  if (done.exchange(true)) return;
  WebKitWebContext* context = webkit_web_context_get_default();
  webkit_web_context_register_uri_scheme(context, "qeln", serve_packaged_file, nullptr, nullptr);
  webkit_security_manager_register_uri_scheme_as_secure(webkit_web_context_get_security_manager(context), "qeln");
}

constexpr const char* menu_action_group = "qeln";

// A page may hand addresses to the system browser when the user acts (a
// click); without that, at most one in this long, so no page can flood the
// desktop with browser windows.
constexpr auto kUnpromptedOpenSpacing = std::chrono::seconds(5);

// The packaged page's view of a node that is not there, shown in place of
// the web view's own error page when the dashboard cannot be loaded.
constexpr std::string_view kNodeStatusQuery = "?view=status";

std::string without_fragment(std::string_view uri) { return std::string(uri.substr(0, uri.find('#'))); }
std::string without_query(std::string_view uri) { return std::string(uri.substr(0, uri.find_first_of("?#"))); }

// One page call waiting for its answer. The reply object belongs to WebKit
// and is touched on the event loop only; whichever thread drops the last
// reference, the release is posted there.
struct PendingReply {
  WebKitScriptMessageReply* reply;
  JSCContext* js;
  bool sent = false;  // event loop only

  PendingReply(WebKitScriptMessageReply* r, JSCContext* c)
      : reply(webkit_script_message_reply_ref(r)), js(JSC_CONTEXT(g_object_ref(c))) {}
  PendingReply(const PendingReply&) = delete;
  PendingReply& operator=(const PendingReply&) = delete;
  ~PendingReply() {
    auto* r = reply;
    auto* c = js;
    const bool answered = sent;
    auto release = [r, c, answered] {
      if (!answered) webkit_script_message_reply_return_error_message(r, "command ended without an answer");
      webkit_script_message_reply_unref(r);
      g_object_unref(c);
    };
    if (on_event_loop_thread())
      release();
    else
      post_to_event_loop(release);
  }

  void send(bool ok, const std::string& json) {  // event loop only
    if (sent) return;
    sent = true;
    const std::string text = bridge_reply(ok, json);
    JSCValue* value = jsc_value_new_string(js, text.c_str());
    webkit_script_message_reply_return_value(reply, value);
    g_object_unref(value);
  }
};

CommandReply reply_channel(std::shared_ptr<PendingReply> pending) {
  auto claimed = std::make_shared<std::atomic<bool>>(false);
  return [pending = std::move(pending), claimed](bool ok, std::string json) {
    if (claimed->exchange(true)) return;  // settles once
    if (on_event_loop_thread()) {
      pending->send(ok, json);
    } else {
      post_to_event_loop([pending, ok, json = std::move(json)] { pending->send(ok, json); });
    }
  };
}

}  // namespace

void open_in_system_browser(const std::string& url) {
  if (classify_navigation(url) != Navigation::system_browser) return;
  GError* error = nullptr;
  if (!g_app_info_launch_default_for_uri(url.c_str(), nullptr, &error)) {
    std::fprintf(stderr, "qeln-desktop: cannot open the system browser: %s\n", error ? error->message : "?");
    g_clear_error(&error);
  }
}

struct MainWindow::State {
  std::string label;
  std::string start_uri;
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  WebKitUserContentManager* content = nullptr;
  MainWindowOptions options;
  std::string page_script;  // app.js, run in the bridge world
  std::string token;        // of the current load of the packaged page
  // The address of the document on show. The view's own address moves to a
  // requested one at once, before policy and commit; this one at the commit.
  std::string committed_uri;
  GtkWidget* menu_button = nullptr;
  std::vector<GSimpleAction*> menu_actions;  // owned
  std::optional<std::chrono::steady_clock::time_point> last_external_open;

  std::string node_address() const { return options.node_address ? options.node_address() : std::string(); }

  // The header bar with the menu button; before the window is first shown,
  // as a title bar of the window's own cannot be added to a mapped window.
  void build_menu(const std::string& title) {
    GSimpleActionGroup* group = g_simple_action_group_new();
    GMenu* menu = g_menu_new();
    for (const WindowMenuItem& item : options.menu_items) {
      GSimpleAction* action = g_simple_action_new(item.id.c_str(), nullptr);
      g_signal_connect(action, "activate", G_CALLBACK(on_menu_action), this);
      g_action_map_add_action(G_ACTION_MAP(group), G_ACTION(action));
      menu_actions.push_back(action);
      const std::string detailed = std::string(menu_action_group) + "." + item.id;
      g_menu_append(menu, item.label.c_str(), detailed.c_str());
    }
    gtk_widget_insert_action_group(window, menu_action_group, G_ACTION_GROUP(group));
    g_object_unref(group);

    // The bar sits on the page's dark field; a light bar would stand out.
    if (GtkSettings* look = gtk_settings_get_default())
      g_object_set(look, "gtk-application-prefer-dark-theme", TRUE, nullptr);
    GtkWidget* bar = gtk_header_bar_new();
    gtk_header_bar_set_title(GTK_HEADER_BAR(bar), title.c_str());
    gtk_header_bar_set_show_close_button(GTK_HEADER_BAR(bar), TRUE);
    menu_button = gtk_menu_button_new();
    // A menu of its own on the screen: a popover is drawn into the window,
    // where the web view leaves a blank box under it until the page next
    // paints.
    gtk_menu_button_set_use_popover(GTK_MENU_BUTTON(menu_button), FALSE);
    gtk_menu_button_set_menu_model(GTK_MENU_BUTTON(menu_button), G_MENU_MODEL(menu));
    g_object_unref(menu);
    gtk_button_set_image(GTK_BUTTON(menu_button),
                         gtk_image_new_from_icon_name("open-menu-symbolic", GTK_ICON_SIZE_BUTTON));
    gtk_widget_set_tooltip_text(menu_button, "Menu");
    // Its right edge under the button's, so it opens into the window.
    if (GtkMenu* popup = gtk_menu_button_get_popup(GTK_MENU_BUTTON(menu_button)))
      gtk_widget_set_halign(GTK_WIDGET(popup), GTK_ALIGN_END);
    gtk_header_bar_pack_end(GTK_HEADER_BAR(bar), menu_button);
    gtk_window_set_titlebar(GTK_WINDOW(window), bar);
  }

  static void on_menu_action(GSimpleAction* action, GVariant*, gpointer data) {
    auto* self = static_cast<State*>(data);
    if (!self->options.on_menu_item) return;
    const std::string id = g_action_get_name(G_ACTION(action));
    // As the tray's handlers: a panic (a poisoned runtime lock) is recorded
    // and the event loop goes on.
    try {
      self->options.on_menu_item(id);
    } catch (...) {
      report_exception(std::current_exception());
    }
  }

  // A fresh token and fresh scripts for the next load of the packaged page.
  void prepare_packaged_load() {
    token = new_bridge_token();
    webkit_user_content_manager_remove_all_scripts(content);
    const char* allow[] = {"qeln://app/*", nullptr};
    const std::string world(bridge_world_name);
    const std::string bridge = bridge_script(token);
    WebKitUserScript* script =
        webkit_user_script_new_for_world(bridge.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                         WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, world.c_str(), allow, nullptr);
    webkit_user_content_manager_add_script(content, script);
    webkit_user_script_unref(script);
    if (!page_script.empty()) {
      script = webkit_user_script_new_for_world(page_script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_END, world.c_str(), allow,
                                                nullptr);
      webkit_user_content_manager_add_script(content, script);
      webkit_user_script_unref(script);
    }
  }

  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                   gpointer data) {
    auto* self = static_cast<State*>(data);
    switch (type) {
      case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION: {
        auto* action =
            webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
        const char* raw = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
        const std::string uri = raw ? raw : "";
        switch (classify_navigation(uri, self->node_address())) {
          case Navigation::packaged_page: {
            // A jump within the same document keeps its world, and so its token.
            const bool same_document = uri.find('#') != std::string::npos &&
                                       webkit_navigation_action_get_navigation_type(action) !=
                                           WEBKIT_NAVIGATION_TYPE_RELOAD &&
                                       without_fragment(uri) == without_fragment(self->committed_uri);
            if (!same_document) self->prepare_packaged_load();
            webkit_policy_decision_use(decision);
            return TRUE;
          }
          case Navigation::node_page:
          case Navigation::blank:
            webkit_policy_decision_use(decision);
            return TRUE;
          case Navigation::system_browser:
            if (self->options.open_external && self->may_open_external(webkit_navigation_action_is_user_gesture(action)))
              self->options.open_external(uri);
            webkit_policy_decision_ignore(decision);
            return TRUE;
          case Navigation::refused:
            webkit_policy_decision_ignore(decision);
            return TRUE;
        }
        return TRUE;
      }
      case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION:
        webkit_policy_decision_ignore(decision);
        return TRUE;
      case WEBKIT_POLICY_DECISION_TYPE_RESPONSE:
        // Nothing is saved to disk behind the user's back.
        if (!webkit_response_policy_decision_is_mime_type_supported(WEBKIT_RESPONSE_POLICY_DECISION(decision))) {
          webkit_policy_decision_ignore(decision);
          return TRUE;
        }
        return FALSE;
      default:
        return FALSE;
    }
  }

  bool may_open_external(bool user_gesture) {
    const auto now = std::chrono::steady_clock::now();
    if (!user_gesture && last_external_open && now - *last_external_open < kUnpromptedOpenSpacing) return false;
    last_external_open = now;
    return true;
  }

  // The dashboard that cannot be reached (no node answers) leaves no error
  // page of the web view's own, from which the window has no way back: the
  // desktop page says what is the matter instead.
  static gboolean on_load_failed(WebKitWebView* view, WebKitLoadEvent, gchar* failing_uri, GError* error,
                                 gpointer data) {
    auto* self = static_cast<State*>(data);
    if (!error || g_error_matches(error, WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_CANCELLED) ||
        error->domain == WEBKIT_POLICY_ERROR) {
      return FALSE;
    }
    if (!failing_uri || classify_navigation(failing_uri, self->node_address()) != Navigation::node_page) return FALSE;
    const std::string target = without_query(self->start_uri) + std::string(kNodeStatusQuery);
    g_object_ref(view);
    post_to_event_loop([view, target] {
      webkit_web_view_load_uri(view, target.c_str());
      g_object_unref(view);
    });
    return TRUE;
  }

  static void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
    if (event != WEBKIT_LOAD_COMMITTED) return;
    const char* uri = webkit_web_view_get_uri(view);
    static_cast<State*>(data)->committed_uri = uri ? uri : "";
  }

  static GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }

  static gboolean on_bridge_message(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply,
                                    gpointer data) {
    auto* self = static_cast<State*>(data);
    const auto refuse = [reply] { webkit_script_message_reply_return_error_message(reply, "bridge call refused"); };
    if (!jsc_value_is_string(message) || classify_navigation(self->committed_uri) != Navigation::packaged_page) {
      refuse();
      return TRUE;
    }
    gchar* raw = jsc_value_to_string(message);
    auto call = parse_bridge_message(raw ? raw : "");
    g_free(raw);
    if (!call || self->token.empty() || call->token != self->token || !self->options.dispatch) {
      refuse();
      return TRUE;
    }
    auto pending = std::make_shared<PendingReply>(reply, jsc_value_get_context(message));
    CommandReply answer = reply_channel(pending);
    try {
      if (!self->options.dispatch(call->name, call->args_json, answer))
        answer(false, command_not_found_json(call->name));
    } catch (...) {
      // A command body that panicked on the event loop: recorded, the call
      // rejected with its text, the program goes on.
      const auto error = std::current_exception();
      report_exception(error);
      answer(false, json::to_json(json::Value(exception_message(error))));
    }
    return TRUE;
  }

  std::string current_uri() const {
    const char* uri = view ? webkit_web_view_get_uri(view) : nullptr;
    return uri ? uri : "";
  }
};

MainWindow::MainWindow(GtkApplication* app, const AppContext& context, MainWindowOptions options)
    : state_(std::make_shared<State>()) {
  register_packaged_scheme();
  auto& s = *state_;
  s.label = context.main_window.label;
  s.start_uri = context.main_window.start_uri;
  s.options = std::move(options);
  if (const auto* asset = find_packaged_asset("/app.js")) {
    if (auto text = unpack_asset(*asset)) s.page_script = std::move(*text);
  }

  s.content = webkit_user_content_manager_new();
  const std::string world(bridge_world_name);
  const std::string handler(bridge_handler_name);
  webkit_user_content_manager_register_script_message_handler_with_reply(s.content, handler.c_str(), world.c_str());
  g_signal_connect(s.content, ("script-message-with-reply-received::" + handler).c_str(),
                   G_CALLBACK(State::on_bridge_message), &s);

  s.view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "user-content-manager", s.content, nullptr));
  g_object_ref_sink(s.view);
  WebKitSettings* settings = webkit_web_view_get_settings(s.view);
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  // Every visit of the packaged page is a fresh load with a fresh token.
  webkit_settings_set_enable_page_cache(settings, FALSE);
  g_signal_connect(s.view, "decide-policy", G_CALLBACK(State::on_decide_policy), &s);
  g_signal_connect(s.view, "create", G_CALLBACK(State::on_create), &s);
  g_signal_connect(s.view, "load-changed", G_CALLBACK(State::on_load_changed), &s);
  g_signal_connect(s.view, "load-failed", G_CALLBACK(State::on_load_failed), &s);

  s.window = app ? gtk_application_window_new(app) : gtk_window_new(GTK_WINDOW_TOPLEVEL);
  g_object_ref_sink(s.window);
  GtkWindow* win = GTK_WINDOW(s.window);
  gtk_window_set_title(win, context.main_window.title.c_str());
  gtk_window_set_default_size(win, context.main_window.width, context.main_window.height);
  gtk_window_set_resizable(win, TRUE);
  GdkGeometry hints{};
  hints.min_width = context.main_window.min_width;
  hints.min_height = context.main_window.min_height;
  gtk_window_set_geometry_hints(win, nullptr, &hints, GDK_HINT_MIN_SIZE);
  // The web view's own request holds the minimum even where no window
  // manager honours the hints.
  gtk_widget_set_size_request(GTK_WIDGET(s.view), context.main_window.min_width, context.main_window.min_height);
  if (context.icon_rgba.size() == std::size_t{window_icon_size} * window_icon_size * 4) {
    GBytes* bytes = g_bytes_new(context.icon_rgba.data(), context.icon_rgba.size());
    GdkPixbuf* icon = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, window_icon_size,
                                                window_icon_size, window_icon_size * 4);
    g_bytes_unref(bytes);
    gtk_window_set_icon(win, icon);
    gtk_window_set_default_icon(icon);
    g_object_unref(icon);
  }
  gtk_container_add(GTK_CONTAINER(s.window), GTK_WIDGET(s.view));
  if (!s.options.menu_items.empty()) s.build_menu(context.main_window.title);
  gtk_widget_show_all(s.window);
  gtk_window_present(win);
  navigate(context.main_window.start_uri);
}

MainWindow::~MainWindow() {
  auto& s = *state_;
  g_signal_handlers_disconnect_by_data(s.content, &s);
  g_signal_handlers_disconnect_by_data(s.view, &s);
  for (GSimpleAction* action : s.menu_actions) {
    g_signal_handlers_disconnect_by_data(action, &s);
    g_object_unref(action);
  }
  gtk_widget_destroy(s.window);
  g_object_unref(s.window);
  g_object_unref(s.view);
  g_object_unref(s.content);
}

GtkWindow* MainWindow::gtk_window() const { return GTK_WINDOW(state_->window); }
WebKitWebView* MainWindow::web_view() const { return state_->view; }
const std::string& MainWindow::label() const { return state_->label; }

void MainWindow::navigate(const std::string& uri) { webkit_web_view_load_uri(state_->view, uri.c_str()); }
std::string MainWindow::current_uri() const { return state_->current_uri(); }
void MainWindow::show() { gtk_widget_show(state_->window); }
void MainWindow::hide() { gtk_widget_hide(state_->window); }
void MainWindow::focus() { gtk_window_present(GTK_WINDOW(state_->window)); }

}  // namespace qeln::desktop
