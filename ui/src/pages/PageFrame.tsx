import type { ReactNode } from "react";

/** The frame of a main-window page: padded, with its title on top. */
export function PageFrame({ title, children }: { title: string; children?: ReactNode }) {
  return (
    <section className="p-4" data-page={title}>
      <h1 className="text-base font-semibold text-zinc-100">{title}</h1>
      {children}
    </section>
  );
}
