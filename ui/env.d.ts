/// <reference types="vite/client" />

/** The build's stamp, fourteen digits of UTC time; the same value as version.json. */
declare const __BUILD_STAMP__: string
