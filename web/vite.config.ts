import { defineConfig } from "vite";
import react from "@vitejs/plugin-react";

// The agent serves dist/ from memory; relative asset paths keep the page
// working under any prefix. HV_WEB_OUT_DIR lets the project's build place the
// output in its own shared directory.
export default defineConfig({
  plugins: [react()],
  base: "./",
  build: {
    outDir: process.env.HV_WEB_OUT_DIR ?? "dist",
    emptyOutDir: true,
    assetsDir: "assets",
    sourcemap: false,
    chunkSizeWarningLimit: 600,
    // The logo stays a file under assets/ rather than an inlined data address.
    assetsInlineLimit: 0,
  },
  test: {
    include: ["src/**/*.test.ts"],
    environment: "node",
  },
});
