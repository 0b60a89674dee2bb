// Placeholder so the backend library has a translation unit until the real one lands.
namespace tolvex::pulse {
void backendLinked() {}
}  // namespace tolvex::pulse
