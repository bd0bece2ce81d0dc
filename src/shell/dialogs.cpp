// The page's native dialogs, both asynchronous: the answer goes back through the page call.
#include "shell/shell.hpp"

namespace quorvel::shell {

using nlohmann::json;
using ojson = nlohmann::ordered_json;

namespace {

// A missing key and an explicit null both give nullopt, so callers apply their default in one
// place; any other non-string value, such as 7, throws instead of being converted.
std::optional<std::string> text_arg(const json& args, const char* key) {
  auto it = args.find(key);
  if (it == args.end() || it->is_null()) return std::nullopt;
  if (!it->is_string()) throw std::invalid_argument(std::string(key) + " must be a string");
  return it->get<std::string>();
}

// Missing or null counts as false, but 1 or "true" throws: only a JSON boolean is accepted.
bool flag_arg(const json& args, const char* key) {
  auto it = args.find(key);
  if (it == args.end() || it->is_null()) return false;
  if (!it->is_boolean()) throw std::invalid_argument(std::string(key) + " must be a boolean");
  return it->get<bool>();
}

// Lets a capturing lambda serve as a GTK "response" handler, which must be a plain function
// pointer with one data argument.
template <class F>
void on_response(gpointer dialog, F f) {
  // The heap copy outlives this call because the response arrives later from the main loop; the
  // closure's destroy notify deletes it when GLib releases the connection.
  auto* handler = new F(std::move(f));
  g_signal_connect_data(
      dialog, "response", G_CALLBACK(+[](gpointer d, gint response, gpointer data) {
        (*static_cast<F*>(data))(d, response);
      }),
      handler, [](gpointer data, GClosure*) { delete static_cast<F*>(data); }, GConnectFlags(0));
}

}  // namespace

// {multiple, directory, title?} → null (cancelled) | path | [paths] (whenever multiple).
void Shell::open_dialog(const json& args, std::shared_ptr<Call> call) {
#ifdef QUORVEL_AUTOMATION
  if (auto preset = preset_answer("open", args)) return finish(*call, {true, std::move(*preset)});
#endif
  // All arguments are read before the dialog exists, so a throw here leaves no dialog to release.
  bool multiple = flag_arg(args, "multiple");
  bool directory = flag_arg(args, "directory");
  auto title = text_arg(args, "title");
  GtkFileChooserNative* dialog = gtk_file_chooser_native_new(
      title ? title->c_str() : nullptr, GTK_WINDOW(window_),
      directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN, nullptr,
      nullptr);
  gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(dialog), multiple);
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);
  // Capturing the shared_ptr by value keeps the call alive until the user responds, long after
  // this method has returned.
  on_response(dialog, [this, call, multiple](gpointer d, gint response) {
    ojson answer;  // null when cancelled
    if (response == GTK_RESPONSE_ACCEPT) {
      GSList* names = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(d));
      ojson paths = ojson::array();
      for (GSList* n = names; n; n = n->next) {
        // The JSON array takes its own copy of the name, so the string can be freed at once; GTK
        // hands over both the list and its strings.
        paths.push_back(static_cast<char*>(n->data));
        g_free(n->data);
      }
      g_slist_free(names);
      // With multiple set, one chosen file still gives ["/a/b"]; without it the answer is the bare
      // "/a/b".
      if (multiple)
        answer = std::move(paths);
      else if (!paths.empty())
        answer = paths[0];
    }
    finish(*call, {true, std::move(answer)});
    g_object_unref(d);  // the reference taken at creation
  });
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
}

// {message, title?, kind?, okLabel?, cancelLabel?} → true when the confirming button was pressed.
void Shell::message_dialog(const json& args, std::shared_ptr<Call> call) {
#ifdef QUORVEL_AUTOMATION
  if (auto preset = preset_answer("message", args))
    return finish(*call, {true, std::move(*preset)});
#endif
  std::string message = text_arg(args, "message").value_or("");
  auto title = text_arg(args, "title");
  std::string kind = text_arg(args, "kind").value_or("info");
  std::string ok = text_arg(args, "okLabel").value_or("确定");
  std::string cancel = text_arg(args, "cancelLabel").value_or("取消");
  // An unrecognised kind falls back to the info style rather than failing.
  GtkMessageType type = kind == "warning" ? GTK_MESSAGE_WARNING
                        : kind == "error" ? GTK_MESSAGE_ERROR
                                          : GTK_MESSAGE_INFO;
  // The message goes through "%s" so that a percent sign in it, as in "50% done", is shown as text
  // and not read as a format.
  GtkWidget* dialog = gtk_message_dialog_new(
      GTK_WINDOW(window_), GtkDialogFlags(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT), type,
      GTK_BUTTONS_NONE, "%s", message.c_str());
  if (title) gtk_window_set_title(GTK_WINDOW(dialog), title->c_str());
  gtk_dialog_add_button(GTK_DIALOG(dialog), cancel.c_str(), GTK_RESPONSE_CANCEL);
  gtk_dialog_add_button(GTK_DIALOG(dialog), ok.c_str(), GTK_RESPONSE_OK);
  // Enter cancels by default, so confirming takes a deliberate choice.
  gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_CANCEL);
  on_response(dialog, [this, call](gpointer d, gint response) {
    // Closing the dialog by other means gives a different response code and so answers false, like
    // cancelling.
    finish(*call, {true, ojson(response == GTK_RESPONSE_OK)});
    gtk_widget_destroy(GTK_WIDGET(d));
  });
  gtk_widget_show(dialog);
}

}  // namespace quorvel::shell
