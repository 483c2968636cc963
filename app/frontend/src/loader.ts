import { bootInterface } from "../shell/boot/bootInterface";
import { runLoader } from "../shell/boot/loader";
import { nativeBridge } from "../shell/nativeBridge";

void runLoader(() => import("./main"), nativeBridge(), bootInterface);
