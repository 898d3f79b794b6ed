import { createRoot } from "react-dom/client";
import { App } from "./App";
import { ChooseClient } from "./state/client";
import { ReadParams } from "./lib/params";
import "./styles.css";

const params = ReadParams(window.location.search);
const client = ChooseClient(window, params.capture);

createRoot(document.getElementById("root")!).render(
  <App client={client} params={params} />,
);
